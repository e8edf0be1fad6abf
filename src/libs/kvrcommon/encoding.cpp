// The code page table, the encoding lookups, record ends and line reading, and the
// decoding of the UTF-16 and UTF-32 code pages, which both targets do here so that
// they give the same text (Windows' converter refuses three of the four).
#include "kvrcommon/encoding.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kvrbase/per_thread.h"
#include "kvrbase/utf8.h"
#include "kvrlog/log.h"

const code_page_entry code_page_table[] = {
    {0, "ANSI"}, {37, "IBM037"}, {437, "IBM437"}, {500, "IBM500"}, {708, "ASMO-708"}, {709, nullptr},
    {710, nullptr}, {720, "DOS-720"}, {737, "IBM737"}, {775, "IBM775"}, {850, "IBM850"}, {852, "IBM852"},
    {855, "IBM855"}, {857, "IBM857"}, {858, "IBM00858"}, {860, "IBM860"}, {861, "IBM861"}, {862, "DOS-862"},
    {863, "IBM863"}, {864, "IBM864"}, {865, "IBM865"}, {866, "CP866"}, {869, "IBM869"}, {870, "IBM870"},
    {874, "WINDOWS-874"}, {875, "CP875"}, {932, "SHIFT_JIS"}, {936, "GB2312"}, {949, "KS_C_5601-1987"},
    {950, "BIG5"}, {1026, "IBM1026"}, {1047, "IBM01047"}, {1140, "IBM01140"}, {1141, "IBM01141"},
    {1142, "IBM01142"}, {1143, "IBM01143"}, {1144, "IBM01144"}, {1145, "IBM01145"}, {1146, "IBM01146"},
    {1147, "IBM01147"}, {1148, "IBM01148"}, {1149, "IBM01149"}, {1200, "UTF-16"}, {1201, "UNICODEFFFE"},
    {1250, "WINDOWS-1250"}, {1251, "WINDOWS-1251"}, {1252, "WINDOWS-1252"}, {1253, "WINDOWS-1253"},
    {1254, "WINDOWS-1254"}, {1255, "WINDOWS-1255"}, {1256, "WINDOWS-1256"}, {1257, "WINDOWS-1257"},
    {1258, "WINDOWS-1258"}, {1361, "JOHAB"}, {10000, "MACINTOSH"}, {10001, "X-MAC-JAPANESE"},
    {10002, "X-MAC-CHINESETRAD"}, {10003, "X-MAC-KOREAN"}, {10004, "X-MAC-ARABIC"}, {10005, "X-MAC-HEBREW"},
    {10006, "X-MAC-GREEK"}, {10007, "X-MAC-CYRILLIC"}, {10008, "X-MAC-CHINESESIMP"}, {10010, "X-MAC-ROMANIAN"},
    {10017, "X-MAC-UKRAINIAN"}, {10021, "X-MAC-THAI"}, {10029, "X-MAC-CE"}, {10079, "X-MAC-ICELANDIC"},
    {10081, "X-MAC-TURKISH"}, {10082, "X-MAC-CROATIAN"}, {12000, "UTF-32"}, {12001, "UTF-32BE"},
    {20000, "X-CHINESE_CNS"}, {20001, "X-CP20001"}, {20002, "X_CHINESE-ETEN"}, {20003, "X-CP20003"},
    {20004, "X-CP20004"}, {20005, "X-CP20005"}, {20105, "X-IA5"}, {20106, "X-IA5-GERMAN"},
    {20107, "X-IA5-SWEDISH"}, {20108, "X-IA5-NORWEGIAN"}, {20127, "US-ASCII"}, {20261, "X-CP20261"},
    {20269, "X-CP20269"}, {20273, "IBM273"}, {20277, "IBM277"}, {20278, "IBM278"}, {20280, "IBM280"},
    {20284, "IBM284"}, {20285, "IBM285"}, {20290, "IBM290"}, {20297, "IBM297"}, {20420, "IBM420"},
    {20423, "IBM423"}, {20424, "IBM424"}, {20833, "X-EBCDIC-KOREANEXTENDED"}, {20838, "IBM-THAI"},
    {20866, "KOI8-R"}, {20871, "IBM871"}, {20880, "IBM880"}, {20905, "IBM905"}, {20924, "IBM00924"},
    {20932, "EUC-JP"}, {20936, "X-CP20936"}, {20949, "X-CP20949"}, {21025, "CP1025"}, {21027, nullptr},
    {21866, "KOI8-U"}, {28591, "ISO-8859-1"}, {28592, "ISO-8859-2"}, {28593, "ISO-8859-3"},
    {28594, "ISO-8859-4"}, {28595, "ISO-8859-5"}, {28596, "ISO-8859-6"}, {28597, "ISO-8859-7"},
    {28598, "ISO-8859-8"}, {28599, "ISO-8859-9"}, {28603, "ISO-8859-13"}, {28605, "ISO-8859-15"},
    {29001, "X-EUROPA"}, {38598, "ISO-8859-8-I"}, {50220, "ISO-2022-JP"}, {50221, "CSISO2022JP"},
    {50222, "ISO-2022-JP"}, {50225, "ISO-2022-KR"}, {50227, "X-CP50227"}, {50229, nullptr}, {50930, nullptr},
    {50931, nullptr}, {50933, nullptr}, {50935, nullptr}, {50936, nullptr}, {50937, nullptr}, {50939, nullptr},
    {51932, "EUC-JP"}, {51936, "EUC-CN"}, {51949, "EUC-KR"}, {51950, nullptr}, {52936, "HZ-GB-2312"},
    {54936, "GB18030"}, {57002, "X-ISCII-DE"}, {57003, "X-ISCII-BE"}, {57004, "X-ISCII-TA"},
    {57005, "X-ISCII-TE"}, {57006, "X-ISCII-AS"}, {57007, "X-ISCII-OR"}, {57008, "X-ISCII-KA"},
    {57009, "X-ISCII-MA"}, {57010, "X-ISCII-GU"}, {57011, "X-ISCII-PA"}, {65000, "UTF-7"}, {65001, "UTF-8"},
};
const size_t code_page_table_size = sizeof(code_page_table) / sizeof(code_page_table[0]);

int find_code_page(const char* encoding, unsigned* code_page) {
    if (encoding == nullptr || *encoding == '\0') return -1;
    for (const auto& row : code_page_table) {
        if (row.name != nullptr && std::strcmp(row.name, encoding) == 0) {
            *code_page = row.code_page;
            return 0;
        }
    }
    char number[16];
    for (const auto& row : code_page_table) {
        std::snprintf(number, sizeof(number), "%u", row.code_page);
        if (std::strcmp(number, encoding) == 0) {
            *code_page = row.code_page;
            return 0;
        }
    }
    for (const auto& row : code_page_table) {
        std::snprintf(number, sizeof(number), "cp%u", row.code_page);
        if (std::strcmp(number, encoding) == 0) {
            *code_page = row.code_page;
            return 0;
        }
    }
    return -1;
}

namespace {

constexpr unsigned CP_UTF16LE = 1200;
constexpr unsigned CP_UTF16BE = 1201;
constexpr unsigned CP_UTF32LE = 12000;
constexpr unsigned CP_UTF32BE = 12001;
constexpr unsigned CP_UTF8 = 65001;

// Writes the UTF-8 form of c at out and returns the end.
char* put_utf8(char* out, uint32_t c) {
    if (c < 0x80) {
        *out++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *out++ = static_cast<char>(0xc0 | (c >> 6));
        *out++ = static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        *out++ = static_cast<char>(0xe0 | (c >> 12));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        *out++ = static_cast<char>(0x80 | (c & 0x3f));
    } else {
        *out++ = static_cast<char>(0xf0 | (c >> 18));
        *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        *out++ = static_cast<char>(0x80 | (c & 0x3f));
    }
    return out;
}

constexpr uint32_t REPLACEMENT = 0xfffd;

// UTF-16 of either byte order; an odd last byte is ignored and an unpaired
// surrogate becomes U+FFFD, as Windows' UTF-8 encoder does.
template <bool big_endian>
std::string utf16_to_utf8(const unsigned char* in, size_t in_size) {
    size_t units = in_size / 2;
    std::string out(units * 3, '\0');  // a unit gives at most three bytes, a pair four
    char* w = out.data();
    auto unit = [in](size_t i) -> uint32_t {
        return big_endian ? (uint32_t{in[2 * i]} << 8 | in[2 * i + 1]) : (uint32_t{in[2 * i + 1]} << 8 | in[2 * i]);
    };
    // Four ASCII units at a time: most of a log.
    constexpr uint64_t non_ascii = big_endian ? 0x80ffu * 0x0001000100010001ull : 0xff80u * 0x0001000100010001ull;
    for (size_t i = 0; i < units; ++i) {
        while (units - i >= 4) {
            uint64_t word;
            std::memcpy(&word, in + 2 * i, sizeof(word));
            if ((word & non_ascii) != 0) break;
            for (size_t k = 0; k < 4; ++k) w[k] = static_cast<char>(in[2 * (i + k) + (big_endian ? 1 : 0)]);
            w += 4;
            i += 4;
        }
        if (i >= units) break;
        uint32_t c = unit(i);
        if (c < 0x80) {
            *w++ = static_cast<char>(c);
            continue;
        }
        if (c >= 0xd800 && c <= 0xdbff && i + 1 < units) {
            uint32_t low = unit(i + 1);
            if (low >= 0xdc00 && low <= 0xdfff) {
                w = put_utf8(w, 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00));
                ++i;
                continue;
            }
        }
        w = put_utf8(w, (c >= 0xd800 && c <= 0xdfff) ? REPLACEMENT : c);
    }
    out.resize(static_cast<size_t>(w - out.data()));
    return out;
}

// UTF-32 of either byte order; a trailing piece shorter than four bytes is ignored.
std::string utf32_to_utf8(const unsigned char* in, size_t in_size, bool big_endian) {
    std::string out(in_size, '\0');  // four bytes give at most four
    char* w = out.data();
    for (size_t i = 0; i + 4 <= in_size; i += 4) {
        const unsigned char* p = in + i;
        uint32_t c = big_endian ? (uint32_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | p[3])
                                : (uint32_t{p[3]} << 24 | p[2] << 16 | p[1] << 8 | p[0]);
        if (c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) c = REPLACEMENT;
        w = put_utf8(w, c);
    }
    out.resize(static_cast<size_t>(w - out.data()));
    return out;
}

}  // namespace

namespace {

// A log is converted record by record with one encoding name: the lookup of the
// last name is kept per thread.
int cached_code_page(const char* encoding, unsigned* code_page) {
    static per_thread<std::string> last_names;
    std::string& last_name = last_names.get();
    thread_local int last_rc = -1;
    thread_local unsigned last_code_page = 0;
    thread_local bool known = false;
    if (encoding == nullptr) return -1;
    if (!known || last_name != encoding) {
        last_rc = find_code_page(encoding, &last_code_page);
        last_name = encoding;
        known = true;
    }
    *code_page = last_code_page;
    return last_rc;
}

}  // namespace

namespace {
bool line_end_code_page(const char* encoding, unsigned* code_page);
}  // namespace

std::string convert_to_utf8(const char* in, size_t in_size, const char* encoding) {
    unsigned code_page = 0;
    if (in == nullptr) in_size = 0;
    // A name of the line-end table such as "UTF-16LE" splits the text into
    // two-byte characters; left unconverted, every record would reach the
    // server as raw UTF-16 cut at its first zero byte.
    if (cached_code_page(encoding, &code_page) != 0 && !line_end_code_page(encoding, &code_page))
        return std::string(in, in_size);

    log_write(LOG_LEVEL_DEBUG, "convert_to_utf8() in_size:%d encoding:'%s' codepage:%u", static_cast<int>(in_size),
              encoding, code_page);
    const auto* bytes = reinterpret_cast<const unsigned char*>(in);
    std::string out;
    switch (code_page) {
        case CP_UTF16LE: out = utf16_to_utf8<false>(bytes, in_size); break;
        case CP_UTF16BE: out = utf16_to_utf8<true>(bytes, in_size); break;
        case CP_UTF32LE: out = utf32_to_utf8(bytes, in_size, false); break;
        case CP_UTF32BE: out = utf32_to_utf8(bytes, in_size, true); break;
        // Checked here, not by the platform: glibc's converter lets code points
        // above U+10FFFF and the five- and six-byte forms through.
        case CP_UTF8: out = replace_invalid_utf8(std::string_view(in, in_size)); break;
        default:
            // A code page this platform has no converter for is passed on as it is,
            // like an unknown name, rather than sending an empty value.
            if (code_page_to_utf8(code_page, in, in_size, &out) != 0) return std::string(in, in_size);
            // Whatever a platform converter lets through, the value sent is UTF-8.
            if (is_valid_utf8(out) != 0) out = replace_invalid_utf8(out);
            break;
    }
    log_write(LOG_LEVEL_DEBUG, "convert_to_utf8() utf8_size:%d utf8_string:'%s'", static_cast<int>(out.size()),
              out.c_str());
    return out;
}

namespace {

struct line_end_row {
    const char* names[6];
    const char* cr;
    const char* lf;
    size_t width;
    unsigned code_page;  // of the family, for the names the code page table lacks
};

const line_end_row line_end_table[] = {
    {{"UNICODE", "UNICODELITTLE", "UTF-16", "UTF-16LE", "UTF16", "UTF16LE"}, "\r\0", "\n\0", 2, CP_UTF16LE},
    {{"UNICODEBIG", "UNICODEFFFE", "UTF-16BE", "UTF16BE"}, "\0\r", "\0\n", 2, CP_UTF16BE},
    {{"UTF-32", "UTF-32LE", "UTF32", "UTF32LE"}, "\r\0\0\0", "\n\0\0\0", 4, CP_UTF32LE},
    {{"UTF-32BE", "UTF32BE"}, "\0\0\0\r", "\0\0\0\n", 4, CP_UTF32BE},
};

bool equal_nocase(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        char x = (*a >= 'a' && *a <= 'z') ? static_cast<char>(*a - 'a' + 'A') : *a;
        char y = (*b >= 'a' && *b <= 'z') ? static_cast<char>(*b - 'a' + 'A') : *b;
        if (x != y) return false;
    }
    return *a == *b;
}

bool line_end_code_page(const char* encoding, unsigned* code_page) {
    if (encoding == nullptr || *encoding == '\0') return false;
    for (const auto& row : line_end_table)
        for (const char* name : row.names)
            if (name != nullptr && equal_nocase(name, encoding)) {
                *code_page = row.code_page;
                return true;
            }
    return false;
}

}  // namespace

void find_cr_lf_width(const char* encoding, const char** cr, const char** lf, size_t* width) {
    if (encoding != nullptr && *encoding != '\0') {
        for (const auto& row : line_end_table) {
            for (const char* name : row.names) {
                if (name != nullptr && equal_nocase(name, encoding)) {
                    *cr = row.cr;
                    *lf = row.lf;
                    *width = row.width;
                    return;
                }
            }
        }
    }
    *cr = "\r";
    *lf = "\n";
    *width = 1;
}

namespace {

// One pass over whole units, comparing them inline: this runs over every byte of a
// log file. The first unit that is a line feed or a carriage return ends the record.
template <size_t width>
int scan_units(const char* start, const char* end, const char* cr, const char* lf, const char** record_end,
               const char** next_start) {
    auto equal = [](const char* p, const char* unit) {
        for (size_t k = 0; k < width; ++k)
            if (p[k] != unit[k]) return false;
        return true;
    };
    // The one byte of each line-end unit that is not zero (the unit's value).
    size_t key = 0;
    while (key + 1 < width && lf[key] == '\0') ++key;
    const char cr_key = cr[key];
    const char lf_key = lf[key];
    size_t units = static_cast<size_t>(end - start) / width;
    const char* limit = start + units * width;
    constexpr uint64_t ones = 0x0101010101010101ull;
    constexpr uint64_t highs = 0x8080808080808080ull;
    auto holds = [](uint64_t word, unsigned char byte) {
        uint64_t x = word ^ (ones * byte);
        return ((x - ones) & ~x & highs) != 0;
    };
    for (const char* p = start; p < limit; p += width) {
        // Eight bytes (whole units of every width) at a time while none of them is
        // the line-end byte of either unit.
        while (limit - p >= 8) {
            uint64_t word;
            std::memcpy(&word, p, sizeof(word));
            if (holds(word, static_cast<unsigned char>(lf_key)) || holds(word, static_cast<unsigned char>(cr_key)))
                break;
            p += 8;
        }
        if (p >= limit) break;
        char c = p[key];
        if (c != lf_key && c != cr_key) continue;
        if (equal(p, lf)) {
            *record_end = p;
            *next_start = p + width;
            return 0;
        }
        if (equal(p, cr)) {
            *record_end = p;
            *next_start = (p + width < limit && equal(p + width, lf)) ? p + 2 * width : p + width;
            return 0;
        }
    }
    return -1;
}

}  // namespace

int find_record_end(const char* start, const char* end, const line_end_units& ends, const char** record_end,
                    const char** next_start) {
    if (start >= end) return -1;
    const char* cr = ends.cr;
    const char* lf = ends.lf;
    switch (ends.width) {
        case 1: return scan_units<1>(start, end, cr, lf, record_end, next_start);
        case 2: return scan_units<2>(start, end, cr, lf, record_end, next_start);
        case 4: return scan_units<4>(start, end, cr, lf, record_end, next_start);
        default: return -1;
    }
}

int64_t read_line(int fd, char* buffer, size_t size, const char* encoding) {
    return read_line(fd, buffer, size, encoding, file_read);
}

int64_t read_line(int fd, char* buffer, size_t size, const char* encoding, const file_read_function& read) {
    int64_t offset = file_seek(fd, 0, SEEK_CUR);
    if (offset == -1) return -1;
    int64_t nbytes = read(fd, buffer, size);
    if (nbytes <= 0) return nbytes;

    const char* cr;
    const char* lf;
    size_t width;
    find_cr_lf_width(encoding, &cr, &lf, &width);
    if (static_cast<size_t>(nbytes) < width) {
        // Not a line yet; the offset stays before the piece, so that the character
        // is read whole once the rest of it is written.
        return file_seek(fd, offset, SEEK_SET) == -1 ? -1 : 0;
    }

    const char* record_end;
    const char* next_start;
    int64_t length;
    if (find_record_end(buffer, buffer + nbytes, {cr, lf, width}, &record_end, &next_start) == 0)
        length = next_start - buffer;
    else
        length = nbytes - nbytes % static_cast<int64_t>(width);
    if (file_seek(fd, offset + length, SEEK_SET) == -1) return -1;
    return length;
}
