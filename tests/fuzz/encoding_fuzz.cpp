// The text encodings of the log items over any bytes: convert_to_utf8 with every
// code page of the table (by name and by number) and every name of the line-end
// table, find_record_end against a plain unit-by-unit scan, and read_line over a
// file, line after line.
//
// Beyond the sanitizers it checks that a conversion by a code page the platform
// converts gives valid UTF-8 (any other name leaves the bytes as they are), that find_record_end finds the first aligned line-end unit (a
// carriage return followed by a line feed taken as one end), and that the lines
// read_line hands out are the file's bytes in order, each within the buffer and
// ending at its first line end, up to the last whole character.
//
// Input: byte 0 picks the encoding, byte 1 the buffer size of read_line; the
// rest is the text.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "kvrbase/utf8.h"
#include "kvrcommon/encoding.h"
#include "kvrlog/log.h"

namespace {

// The names of the line-end table, which select the UTF-16 and UTF-32 families
// whether or not the code page table knows them.
const char* const line_end_names[] = {"UNICODE",  "UNICODELITTLE", "UTF-16",  "UTF-16LE", "UTF16",
                                      "UTF16LE",  "UNICODEBIG",    "UNICODEFFFE", "UTF-16BE", "UTF16BE",
                                      "UTF-32",   "UTF-32LE",      "UTF32",   "UTF32LE",  "UTF-32BE",
                                      "UTF32BE",  "utf-16le",      "Utf-32be"};

std::vector<std::string> encodings;  // every choice of byte 0, in a fixed order
std::vector<bool> known;             // the choice names a code page this platform converts
int file = -1;

void add(std::string name, bool is_known) {
    encodings.push_back(std::move(name));
    known.push_back(is_known);
}

// The first aligned unit that is a line feed or a carriage return, as the
// function must find it.
int plain_record_end(const char* start, const char* end, const char* cr, const char* lf, size_t width,
                     const char** record_end, const char** next_start) {
    const size_t units = static_cast<size_t>(end - start) / width;
    for (size_t i = 0; i < units; ++i) {
        const char* p = start + i * width;
        if (memcmp(p, lf, width) == 0) {
            *record_end = p;
            *next_start = p + width;
            return 0;
        }
        if (memcmp(p, cr, width) == 0) {
            *record_end = p;
            *next_start = (i + 1 < units && memcmp(p + width, lf, width) == 0) ? p + 2 * width : p + width;
            return 0;
        }
    }
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log_open(LOG_TYPE_CONSOLE, LOG_LEVEL_EMPTY, nullptr, 0, nullptr);
    add("", false);
    add("NO-SUCH-CODE-PAGE", false);
    for (size_t i = 0; i < code_page_table_size; ++i) {
        const code_page_entry& row = code_page_table[i];
        if (row.name != nullptr) add(row.name, true);
        add(std::to_string(row.code_page), true);
        add("cp" + std::to_string(row.code_page), true);
    }
    for (const char* name : line_end_names) add(name, true);
    // A code page that the platform has no converter for passes the bytes on as
    // they are, as an unknown name does: bytes that are UTF-8 in no code page tell.
    static const char probe[] = "\x80\xff";
    for (size_t i = 0; i < encodings.size(); ++i)
        if (known[i] && convert_to_utf8(probe, 2, encodings[i].c_str()) == std::string(probe, 2)) known[i] = false;
    file = memfd_create("encoding_fuzz", 0);
    return file == -1 ? 1 : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // Two bytes of choice: the table has more rows than one byte can pick.
    const size_t choice = (static_cast<size_t>(data[0]) << 1 | (data[1] & 1)) % encodings.size();
    const char* encoding = encodings[choice].c_str();
    const size_t buffer_size = 4 + (data[1] >> 1);  // at least one character of any width
    const char* text = reinterpret_cast<const char*>(data + 2);
    const size_t text_size = size - 2;

    const std::string converted = convert_to_utf8(text, text_size, encoding);
    if (known[choice]) {
        FUZZ_CHECK(is_valid_utf8(converted) == 0, "convert_to_utf8 by \"%s\" of %zu bytes gave invalid UTF-8",
                   encoding, text_size);
    } else {
        FUZZ_CHECK(converted == std::string(text, text_size), "\"%s\", not converted here, changed the bytes",
                   encoding);
    }

    const char* cr;
    const char* lf;
    size_t width;
    find_cr_lf_width(encoding, &cr, &lf, &width);
    FUZZ_CHECK(width == 1 || width == 2 || width == 4, "width %zu of \"%s\"", width, encoding);

    // Every record of the text in turn, compared with the plain scan.
    const char* start = text;
    const char* const end = text + text_size;
    for (size_t records = 0; records <= text_size; ++records) {
        const char *record_end = nullptr, *next_start = nullptr;
        const char *want_end = nullptr, *want_next = nullptr;
        const int rc = find_record_end(start, end, {cr, lf, width}, &record_end, &next_start);
        const int want = start < end ? plain_record_end(start, end, cr, lf, width, &want_end, &want_next) : -1;
        FUZZ_CHECK(rc == want, "find_record_end gave %d, a plain scan %d, at %td of \"%s\"", rc, want, start - text,
                   encoding);
        if (rc != 0) break;
        FUZZ_CHECK(record_end == want_end && next_start == want_next,
                   "record end %td and next %td, a plain scan %td and %td (from %td, \"%s\")", record_end - text,
                   next_start - text, want_end - text, want_next - text, start - text, encoding);
        start = next_start;
    }

    // The lines of the same bytes as a file.
    FUZZ_CHECK(ftruncate(file, 0) == 0 && pwrite(file, text, text_size, 0) == static_cast<ssize_t>(text_size),
               "writing the file");
    FUZZ_CHECK(lseek(file, 0, SEEK_SET) == 0, "rewinding the file");
    std::vector<char> buffer(buffer_size);
    size_t offset = 0;
    for (size_t lines = 0; lines <= text_size; ++lines) {
        const int64_t n = read_line(file, buffer.data(), buffer.size(), encoding);
        FUZZ_CHECK(n >= 0 && static_cast<size_t>(n) <= buffer.size(), "read_line gave %lld with a buffer of %zu",
                   static_cast<long long>(n), buffer.size());
        if (n == 0) break;
        const size_t length = static_cast<size_t>(n);
        FUZZ_CHECK(length % width == 0, "a line of %zu bytes in units of %zu", length, width);
        FUZZ_CHECK(memcmp(buffer.data(), text + offset, length) == 0, "line at %zu differs from the file", offset);
        FUZZ_CHECK(lseek(file, 0, SEEK_CUR) == static_cast<off_t>(offset + length), "offset not after the line");
        // A line ends at its first line end, or fills the buffer, or ends the file.
        const size_t readable = std::min(buffer.size(), text_size - offset);
        const char *want_end = nullptr, *want_next = nullptr;
        const char* line = text + offset;
        if (plain_record_end(line, line + readable, cr, lf, width, &want_end, &want_next) == 0) {
            FUZZ_CHECK(line + length == want_next, "a line of %zu bytes at %zu, its end is after %td", length, offset,
                       want_next - line);
        } else {
            FUZZ_CHECK(length == readable - readable % width, "a line of %zu bytes at %zu without an end, %zu readable",
                       length, offset, readable);
        }
        offset += length;
    }
    FUZZ_CHECK(text_size - offset < width, "read_line stopped at %zu of %zu", offset, text_size);
    return 0;
}
