#include "kvrcommon/encoding.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "code_page_fixtures.h"
#include "kvrbase/utf8.h"

namespace {

std::string hex(const std::string& bytes) {
    std::string out;
    char digits[4];
    for (unsigned char c : bytes) {
        std::snprintf(digits, sizeof(digits), "%02x ", c);
        out += digits;
    }
    return out;
}

TEST(Encoding, FindCodePage) {
    const struct {
        const char* name;
        int rc;
        unsigned code_page;
    } cases[] = {
        {"UTF-8", 0, 65001},        {"ANSI", 0, 0},           {"0", 0, 0},
        {"IBM037", 0, 37},          {"CP866", 0, 866},        {"WINDOWS-1251", 0, 1251},
        {"1251", 0, 1251},          {"cp1251", 0, 1251},      {"709", 0, 709},
        {"cp50229", 0, 50229},      {"EUC-JP", 0, 20932},     {"51932", 0, 51932},
        {"ISO-2022-JP", 0, 50220},  {"50222", 0, 50222},      {"UTF-16", 0, 1200},
        {"UNICODEFFFE", 0, 1201},   {"UTF-32BE", 0, 12001},   {"GB18030", 0, 54936},
        {"utf-8", -1, 0},           {"CP1251", -1, 0},        {"Cp1251", -1, 0},
        {"utf16", -1, 0},           {"UTF-16LE", -1, 0},      {"", -1, 0},
        {"1252 ", -1, 0},           {"12345", -1, 0},         {"cp", -1, 0},
    };
    for (const auto& c : cases) {
        unsigned code_page = 777777;
        EXPECT_EQ(c.rc, find_code_page(c.name, &code_page)) << c.name;
        if (c.rc == 0) {
            EXPECT_EQ(c.code_page, code_page) << c.name;
        }
    }
    unsigned ignored;
    EXPECT_EQ(-1, find_code_page(nullptr, &ignored));
}

TEST(Encoding, LineEndsAndWidth) {
    const struct {
        const char* name;
        std::string cr, lf;
        size_t width;
    } cases[] = {
        {"UNICODE", {"\r\0", 2}, {"\n\0", 2}, 2},          {"unicodelittle", {"\r\0", 2}, {"\n\0", 2}, 2},
        {"UTF-16", {"\r\0", 2}, {"\n\0", 2}, 2},           {"utf16le", {"\r\0", 2}, {"\n\0", 2}, 2},
        {"UnicodeBig", {"\0\r", 2}, {"\0\n", 2}, 2},       {"UNICODEFFFE", {"\0\r", 2}, {"\0\n", 2}, 2},
        {"utf-16be", {"\0\r", 2}, {"\0\n", 2}, 2},         {"UTF16BE", {"\0\r", 2}, {"\0\n", 2}, 2},
        {"UTF-32", {"\r\0\0\0", 4}, {"\n\0\0\0", 4}, 4},   {"utf32le", {"\r\0\0\0", 4}, {"\n\0\0\0", 4}, 4},
        {"UTF-32BE", {"\0\0\0\r", 4}, {"\0\0\0\n", 4}, 4}, {"utf32be", {"\0\0\0\r", 4}, {"\0\0\0\n", 4}, 4},
        {"UTF-8", "\r", "\n", 1},                          {"", "\r", "\n", 1},
        {"UTF-16X", "\r", "\n", 1},                        {"UTF", "\r", "\n", 1},
    };
    for (const auto& c : cases) {
        const char* cr;
        const char* lf;
        size_t width;
        find_cr_lf_width(c.name, &cr, &lf, &width);
        ASSERT_EQ(c.width, width) << c.name;
        EXPECT_EQ(c.cr, std::string(cr, width)) << c.name;
        EXPECT_EQ(c.lf, std::string(lf, width)) << c.name;
    }
}

TEST(Encoding, FindRecordEnd) {
    // end / next are byte offsets of the record end and the next record; -1: none.
    const struct {
        const char* encoding;
        std::string bytes;
        int end, next;
    } cases[] = {
        {"", "a\r\nb\nc", 1, 3},
        {"", "b\nc", 1, 2},
        {"", "abc", -1, -1},
        {"", "", -1, -1},
        {"", "\n", 0, 1},
        {"", "ab\r", 2, 3},          // a lone CR at the end of the bytes ends the record
        {"", "ab\rc", 2, 3},
        {"", "ab\r\r\n", 2, 3},
        {"UTF-16", {"a\0\r\0\n\0", 6}, 2, 6},
        {"UTF-16", {"a\0\n\0", 4}, 2, 4},
        {"UTF-16", {"a\0\r\0", 4}, 2, 4},
        {"UTF-16", {"a\0b\0", 4}, -1, -1},
        {"UTF-16", {"\n\x01", 2}, -1, -1},           // U+010A holds a 0A byte but is no line feed
        {"UTF-16", {"\0\n\0a", 4}, -1, -1},          // 0A 00 across two units is not aligned
        {"UTF-16", {"a\0\n", 3}, -1, -1},            // a piece shorter than a unit
        {"UTF-16BE", {"\0a\0\r\0\n", 6}, 2, 6},
        {"UTF-16BE", {"a\0\r\0\n\0", 6}, -1, -1},
        {"UTF-32", {"a\0\0\0\n\0\0\0", 8}, 4, 8},
        {"UTF-32", {"a\0\0\0\r\0\0\0\n\0\0\0", 12}, 4, 12},
        {"UTF-32", {"a\0\0\0\n\0\0", 7}, -1, -1},
        {"UTF-32BE", {"\0\0\0a\0\0\0\n", 8}, 4, 8},
        {"UTF-32BE", {"\0\0\0a\0\0\0\r", 8}, 4, 8},
        // Longer runs, where whole words without a line-end byte are skipped.
        {"", "0123456789abcdefghij\n", 20, 21},
        {"", "0123456789abcdefghi\r\n", 19, 21},
        {"", "0123456789abcdefghijklmnopqrstuvwxyz", -1, -1},
        {"UTF-16", {"a\0b\0c\0d\0e\0\n\x01" "f\0g\0h\0\n\0", 20}, 18, 20},
        {"UTF-16", {"a\0b\0c\0d\0e\0f\0g\0h\0i\0\r\x01", 20}, -1, -1},
        {"UTF-32", {"a\0\0\0b\0\0\0c\0\0\0d\0\0\0\r\0\0\0\n\0\0\0", 24}, 16, 24},
    };
    for (const auto& c : cases) {
        const char* cr;
        const char* lf;
        size_t width;
        find_cr_lf_width(c.encoding, &cr, &lf, &width);
        const char* start = c.bytes.data();
        const char* record_end = nullptr;
        const char* next_start = nullptr;
        int rc = find_record_end(start, start + c.bytes.size(), {cr, lf, width}, &record_end, &next_start);
        SCOPED_TRACE(std::string(c.encoding) + ": " + hex(c.bytes));
        if (c.end < 0) {
            EXPECT_EQ(-1, rc);
        } else {
            ASSERT_EQ(0, rc);
            EXPECT_EQ(c.end, record_end - start);
            EXPECT_EQ(c.next, next_start - start);
        }
    }
}

class EncodingFiles : public testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        dir_ = std::filesystem::temp_directory_path() /
               ("kvr_encoding_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
                std::to_string(random()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        if (fd_ >= 0) file_close(fd_);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    // `name` is UTF-8.
    int open_with(const std::string& name, const std::string& contents) {
        std::filesystem::path path = dir_ / std::filesystem::path(std::u8string(name.begin(), name.end()));
        std::ofstream(path, std::ios::binary) << contents;
        if (fd_ >= 0) file_close(fd_);
        std::u8string utf8 = path.u8string();
        fd_ = open_utf8_path(std::string(utf8.begin(), utf8.end()).c_str(), O_RDONLY);
        return fd_;
    }
    std::filesystem::path dir_;
    int fd_ = -1;
};

TEST_F(EncodingFiles, ReadLine) {
    // Successive lengths read_line returns, then the offset it leaves.
    const struct {
        const char* encoding;
        std::string bytes;
        std::vector<int64_t> lengths;
    } cases[] = {
        {"UTF-16", {"a\0\r\0\n\0", 6}, {6, 0}},
        {"UTF-16BE", {"a\0\r\0\n\0", 6}, {6, 0}},  // no line end: every complete character
        {"UTF-16", {"abcde", 5}, {4, 0}},           // the odd fifth byte is not a line
        {"", "a\r\nb\nc", {3, 2, 1, 0}},
        {"", "a\rb\r", {2, 2, 0}},
        {"", "", {0}},
        {"UTF-32", {"x\0\0\0\n\0\0\0yz", 10}, {8, 0}},
        {"UTF-32BE", {"\0\0\0x\0\0\0\r\0\0\0\n\0\0\0y", 16}, {12, 4, 0}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.encoding) + ": " + hex(c.bytes));
        int fd = open_with("lines" + std::to_string(n++), c.bytes);
        ASSERT_GE(fd, 0);
        char buffer[64];
        int64_t offset = 0;
        for (int64_t expected : c.lengths) {
            int64_t length = read_line(fd, buffer, sizeof(buffer), c.encoding);
            ASSERT_EQ(expected, length);
            if (length > 0) {
                EXPECT_EQ(c.bytes.substr(static_cast<size_t>(offset), static_cast<size_t>(length)),
                          std::string(buffer, static_cast<size_t>(length)));
            }
            offset += length;
            EXPECT_EQ(offset, file_seek(fd, 0, SEEK_CUR));
        }
    }
    // A line longer than the buffer comes in buffer-sized pieces.
    int fd = open_with("long", "abcdefgh\n");
    char small[4];
    EXPECT_EQ(4, read_line(fd, small, sizeof(small), ""));
    EXPECT_EQ(4, read_line(fd, small, sizeof(small), ""));
    EXPECT_EQ(1, read_line(fd, small, sizeof(small), ""));
    EXPECT_EQ(0, read_line(fd, small, sizeof(small), ""));
    // A descriptor that is not open is an error, not an end of file.
    EXPECT_EQ(-1, read_line(-1, small, sizeof(small), ""));
}

TEST_F(EncodingFiles, OpenUtf8Path) {
    std::string name = "\xc3\xbc" "ber-\xd0\xbb\xd0\xbe\xd0\xb3.log";  // über-лог.log
    int fd = open_with(name, "x\r\n");
    ASSERT_GE(fd, 0);
    char buffer[8];
    // Binary mode: the CR LF arrives as it is.
    EXPECT_EQ(3, file_read(fd, buffer, sizeof(buffer)));
    EXPECT_EQ("x\r\n", std::string(buffer, 3));
    EXPECT_EQ(-1, open_utf8_path((dir_ / "missing").string().c_str(), O_RDONLY));
}

TEST(Encoding, ConvertWithoutConversion) {
    const struct {
        const char* encoding;
        std::string in, out;
    } cases[] = {
        {"UTF-8", "abc", "abc"},
        {"", "a\xff\xfe", "a\xff\xfe"},          // no encoding: the bytes as they are
        {nullptr, "\xc3(", "\xc3("},
        {"NO-SUCH-CHARSET", "\x80x", "\x80x"},
        // Names the code page table lacks but the line-end table knows are
        // converted by their family instead of passed on as raw units.
        {"utf16", {"a\0b\0", 4}, "ab"},
        {"UTF-16LE", {"a\0\xe9\0", 4}, "a\xc3\xa9"},
        {"utf-16be", {"\0a\0\xe9", 4}, "a\xc3\xa9"},
        {"UTF32LE", {"a\0\0\0", 4}, "a"},
        {"UTF-8", "a\xff" "b", "a\xef\xbf\xbd" "b"},
        {"UTF-16", {"a\0\xe9\0", 4}, "a\xc3\xa9"},
        {"UTF-16", {"a\0b", 3}, "a"},            // an odd last byte is ignored
        {"UTF-16", {"\x3d\xd8\x00\xde", 4}, "\xf0\x9f\x98\x80"},
        {"UTF-16", {"\x3d\xd8" "a\0", 4}, "\xef\xbf\xbd" "a"},  // unpaired surrogate
        {"UTF-16", {"\x00\xde", 2}, "\xef\xbf\xbd"},
        {"UNICODEFFFE", {"\0a\0\xe9", 4}, "a\xc3\xa9"},
        {"UTF-32", {"\x00\xf6\x01\x00" "a\0\0\0z", 9}, "\xf0\x9f\x98\x80" "a"},
        {"UTF-32BE", {"\0\0\0a\0\x11\0\0", 8}, "a\xef\xbf\xbd"},  // beyond U+10FFFF
        {"UTF-16", "", ""},
        {"WINDOWS-1252", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.encoding ? c.encoding : "(null)") + ": " + hex(c.in));
        EXPECT_EQ(hex(c.out), hex(convert_to_utf8(c.in.data(), c.in.size(), c.encoding)));
    }
}

// UTF-8 text is checked by the agent's own decoder on both targets: what is not
// UTF-8 becomes U+FFFD, one for each maximal piece that could begin a character
// (the Unicode recommendation), so both targets send the same bytes.
TEST(Encoding, Utf8TextComesOutValid) {
    const std::string r = "\xef\xbf\xbd";
    const struct {
        std::string in, out;
    } cases[] = {
        {"\xff\xf4\x90\x80\x80", r + r + r + r + r},     // above U+10FFFF
        {"\xf8\x88\x80\x80\x80", r + r + r + r + r},     // five-byte form
        {"\xfc\x84\x80\x80\x80\x80", r + r + r + r + r + r},  // six-byte form
        {"\xed\xa0\x80z", r + r + r + "z"},                // surrogate
        {"\xc0\xafz", r + r + "z"},                         // overlong
        {"\xe0\x80\xaf", r + r + r},
        {"a\xe2\x82", "a" + r},                             // cut at the end: one piece
        {"\xe2\x82" "b\xf0\x9f\x98", r + "b" + r},
        {"\xf4\x8f\xbf\xbf\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf\xf0\x9f\x98\x80"},
        {{"a\0b", 3}, {"a\0b", 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.in));
        EXPECT_EQ(hex(c.out), hex(convert_to_utf8(c.in.data(), c.in.size(), "UTF-8")));
    }
    // Every string of up to three bytes from a set of edge bytes: valid text is
    // kept as it is, and what comes out is always valid.
    const unsigned char edges[] = {0x00, 0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1,
                                   0xc2, 0xdf, 0xe0, 0xe1, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xf8, 0xff};
    std::string in;
    for (unsigned char a : edges)
        for (unsigned char b : edges)
            for (unsigned char c : edges) {
                in.assign({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
                for (size_t length = 1; length <= 3; ++length) {
                    std::string piece = in.substr(0, length);
                    std::string out = convert_to_utf8(piece.data(), piece.size(), "UTF-8");
                    ASSERT_EQ(0, is_valid_utf8(out)) << hex(piece) << "-> " << hex(out);
                    if (is_valid_utf8(piece) == 0) {
                        ASSERT_EQ(hex(piece), hex(out));
                    }
                }
            }
}

#ifdef _WIN32
// Whether this system has a table for the code page (Wine has none for GB18030,
// EUC-KR and ISO-2022-JP, Windows has); those it lacks are passed on unconverted,
// which ConvertUnknownToThisPlatform shows. UTF-16 and UTF-32 are decoded by the
// agent itself.
bool converter_knows(const char* encoding) {
    unsigned code_page = 0;
    if (find_code_page(encoding, &code_page) != 0) return false;
    if (code_page == 1200 || code_page == 1201 || code_page == 12000 || code_page == 12001) return true;
    return IsValidCodePage(code_page) != 0;
}
#else
bool converter_knows(const char*) { return true; }

// iconv run now on the case's text: the encoded bytes and its UTF-8 reading of them.
std::string run_iconv(const std::string& input, const char* from, const char* to) {
    std::filesystem::path in = std::filesystem::temp_directory_path() /
                               ("kvr_iconv_" + std::to_string(std::random_device{}()));
    std::ofstream(in, std::ios::binary) << input;
    std::string command = std::string("iconv -f ") + from + " -t " + to + " < '" + in.string() + "'";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char chunk[256];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0) out.append(chunk, n);
        EXPECT_EQ(0, pclose(pipe)) << command;
    } else {
        ADD_FAILURE() << "cannot run " << command;
    }
    std::filesystem::remove(in);
    return out;
}

TEST(Encoding, CodePagesAgainstIconvNow) {
    for (const auto& f : code_page_fixtures) {
        SCOPED_TRACE(f.encoding);
        std::string input = run_iconv(f.text, "UTF-8", f.iconv_name);
        ASSERT_FALSE(input.empty());
        std::string expected = run_iconv(input, f.iconv_name, "UTF-8");
        EXPECT_EQ(hex(expected), hex(convert_to_utf8(input.data(), input.size(), f.encoding)));
    }
}
#endif

TEST(Encoding, CodePagesAgainstIconvAtBuild) {
    size_t checked = 0;
    for (const auto& f : code_page_fixtures) {
        if (!converter_knows(f.encoding)) continue;
        SCOPED_TRACE(f.encoding);
        // The case is not trivial: the encoded bytes differ from the UTF-8 text
        // everywhere but in the US-ASCII and UTF-8 rows.
        std::string input(f.input, f.input_size);
        if (std::string(f.encoding) != "US-ASCII" && std::string(f.encoding) != "UTF-8") {
            EXPECT_NE(input, f.text);
        }
        EXPECT_EQ(hex(f.expected), hex(convert_to_utf8(input.data(), input.size(), f.encoding)));
        ++checked;
    }
    EXPECT_GE(checked, 30u);
}

#ifdef _WIN32
TEST(Encoding, ConvertUnknownToThisPlatform) {
    for (const auto& f : code_page_fixtures) {
        if (converter_knows(f.encoding)) continue;
        std::string input(f.input, f.input_size);
        EXPECT_EQ(hex(input), hex(convert_to_utf8(input.data(), input.size(), f.encoding))) << f.encoding;
    }
}
#endif

}  // namespace
