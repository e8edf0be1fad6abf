#include "kvrsysinfo/common/file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>
#include <cerrno>

#include "kvrbase/error_text.h"
#include "kvrbase/file.h"
#include "kvrsysinfo/item_settings.h"

namespace {

struct range_case {
    const char* start;
    const char* end;
    int rc;
    uint32_t first, last;
    const char* message;
};

TEST(FileLineRange, Rules) {
    const char* const order = "start above end";
    const range_case cases[] = {
        {nullptr, nullptr, 0, 0, 4294967295u, nullptr},
        {"", "", 0, 0, 4294967295u, nullptr},
        {"3", "", 0, 3, 4294967295u, nullptr},
        {"", "1", 0, 0, 1, nullptr},
        {"4294967295", "4294967295", 0, 4294967295u, 4294967295u, nullptr},
        {"0", "0", 0, 0, 0, nullptr},
        {"4294967296", nullptr, -1, 0, 0, "Invalid fourth parameter."},
        {"-1", nullptr, -1, 0, 0, "Invalid fourth parameter."},
        {"1x", nullptr, -1, 0, 0, "Invalid fourth parameter."},
        {" 1", nullptr, -1, 0, 0, "Invalid fourth parameter."},
        {"x", "y", -1, 0, 0, "Invalid fourth parameter."},
        {"1", "4294967296", -1, 0, 0, "Invalid fifth parameter."},
        {"1", "+2", -1, 0, 0, "Invalid fifth parameter."},
        {"5", "4", -1, 0, 0, order},
        {"1", "0", -1, 0, 0, order},
    };
    for (const range_case& c : cases) {
        SCOPED_TRACE(std::string(c.start ? c.start : "(null)") + "," + (c.end ? c.end : "(null)"));
        uint32_t first = 7, last = 7;
        const char* message = nullptr;
        ASSERT_EQ(c.rc, parse_line_range(c.start, c.end, order, &first, &last, &message));
        if (c.rc == 0) {
            EXPECT_EQ(c.first, first);
            EXPECT_EQ(c.last, last);
        } else {
            EXPECT_STREQ(c.message, message);
        }
    }
}

// The value as text, or "error: " and the message.
std::string evaluate(const std::string& key) {
    item_result result;
    if (process_item(key.c_str(), 0, result) != SUCCEED) {
        const std::string* message = get_result_message(result);
        return "error: " + (message != nullptr ? *message : std::string("(none)"));
    }
    const std::string* text = get_result_text(result);
    return text != nullptr ? *text : "(no value)";
}

struct key_case {
    std::string key;
    std::string expected;
};

void check(const std::vector<key_case>& cases) {
    for (const key_case& c : cases) EXPECT_EQ(c.expected, evaluate(c.key)) << c.key;
}

// The handlers on small files made by the test, through the registry as a
// request reaches them. Paths go into keys quoted.
class FileItems : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, register_builtin_metrics(nullptr));
        saved_ = get_item_settings();
        std::random_device random;
        dir_ = std::filesystem::temp_directory_path() /
               ("kvr_file_items_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
                std::to_string(random()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        set_item_settings(saved_);
        release_metrics();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    // The quoted path of a new file holding `contents`; `name` is UTF-8.
    std::string make(const std::string& name, const std::string& contents) {
        std::filesystem::path path = dir_ / std::filesystem::path(std::u8string(name.begin(), name.end()));
        std::ofstream(path, std::ios::binary) << contents;
        return quoted(path);
    }
    static std::string quoted(const std::filesystem::path& path) {
        std::u8string text = path.u8string();
        return "\"" + std::string(text.begin(), text.end()) + "\"";
    }
    item_settings saved_;
    std::filesystem::path dir_;
};

TEST_F(FileItems, ParameterRules) {
    std::string f = make("f.txt", "a1\nb2\n");
    check({
        {"vfs.file.size[" + f + ",x]", "error: Too many parameters."},
        {"vfs.file.time[" + f + ",modify,x]", "error: Too many parameters."},
        {"vfs.file.exists[" + f + ",x]", "error: Too many parameters."},
        {"vfs.file.contents[" + f + ",,x]", "error: Too many parameters."},
        {"vfs.file.regexp[" + f + ",a,,,,,x]", "error: Too many parameters."},
        {"vfs.file.regmatch[" + f + ",a,,,,x]", "error: Too many parameters."},
        {"vfs.file.md5sum[" + f + ",x]", "error: Too many parameters."},
        {"vfs.file.cksum[" + f + ",x]", "error: Too many parameters."},
        {"vfs.file.size", "error: Invalid first parameter."},
        {"vfs.file.time[]", "error: Invalid first parameter."},
        {"vfs.file.exists[\"\"]", "error: Invalid first parameter."},
        {"vfs.file.contents[]", "error: Invalid first parameter."},
        {"vfs.file.regexp[,a]", "error: Invalid first parameter."},
        {"vfs.file.regmatch[]", "error: Invalid first parameter."},
        {"vfs.file.md5sum[]", "error: Invalid first parameter."},
        {"vfs.file.cksum", "error: Invalid first parameter."},
        {"vfs.file.time[" + f + ",create]", "error: Invalid second parameter."},
        {"vfs.file.time[" + f + ",Modify]", "error: Invalid second parameter."},
        {"vfs.file.regexp[" + f + "]", "error: Invalid second parameter."},
        {"vfs.file.regmatch[" + f + ",]", "error: Invalid second parameter."},
        {"vfs.file.regexp[" + f + ",a,,x]", "error: Invalid fourth parameter."},
        {"vfs.file.regmatch[" + f + ",a,,1,x]", "error: Invalid fifth parameter."},
        {"vfs.file.regexp[" + f + ",a,,5,4]", "error: Start line parameter must not exceed end line."},
        {"vfs.file.regmatch[" + f + ",a,,5,4]", "error: Start line must not exceed end line."},
    });
}

TEST_F(FileItems, MissingFileDirectoryAndNonAsciiName) {
    std::string missing = quoted(dir_ / "missing.txt");
    std::string dir = quoted(dir_);
    std::string status = "error: Cannot obtain file information: " + std::string(errno_text(ENOENT));
    std::string open = "error: Cannot open file: " + std::string(errno_text(ENOENT));
    std::string named = make("\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb \xe2\x82\xac.txt", "abc");  // "файл €.txt"
    check({
        {"vfs.file.size[" + missing + "]", status},
        {"vfs.file.time[" + missing + ",access]", status},
        {"vfs.file.contents[" + missing + "]", status},
        {"vfs.file.regexp[" + missing + ",a]", open},
        {"vfs.file.regmatch[" + missing + ",a]", open},
        {"vfs.file.md5sum[" + missing + "]", open},
        {"vfs.file.cksum[" + missing + "]", open},
        {"vfs.file.exists[" + missing + "]", "0"},
        {"vfs.file.exists[" + dir + "]", "0"},
        {"vfs.file.exists[" + named + "]", "1"},
        {"vfs.file.size[" + named + "]", "3"},
        {"vfs.file.contents[" + named + "]", "abc"},
        {"vfs.file.regexp[" + named + ",b]", "abc"},
        {"vfs.file.md5sum[" + named + "]", "900150983cd24fb0d6963f7d28e17f72"},
        {"vfs.file.cksum[" + named + "]", "1219131554"},
    });
}

// A status failure other than a missing file is an error for vfs.file.exists too:
// a path that goes on below a regular file.
TEST_F(FileItems, ExistsReportsOtherStatusFailures) {
    std::string f = make("plain.txt", "x");
    std::string below = f.substr(0, f.size() - 1) + "/inside\"";
#ifdef _WIN32
    EXPECT_EQ("0", evaluate("vfs.file.exists[" + below + "]"));  // Windows: not found
#else
    EXPECT_EQ("error: Cannot obtain file information: " + std::string(errno_text(ENOTDIR)),
              evaluate("vfs.file.exists[" + below + "]"));
#endif
}

TEST_F(FileItems, Times) {
    std::string f = make("t.txt", "x");
    kvr_stat_t status;
    ASSERT_EQ(0, stat_utf8(f.substr(1, f.size() - 2).c_str(), &status));
    check({
        {"vfs.file.time[" + f + "]", std::to_string(status.st_mtime)},
        {"vfs.file.time[" + f + ",modify]", std::to_string(status.st_mtime)},
        {"vfs.file.time[" + f + ",access]", std::to_string(status.st_atime)},
        {"vfs.file.time[" + f + ",change]", std::to_string(status.st_ctime)},
    });
}

TEST_F(FileItems, Contents) {
    std::string full(65536, 'a');
    std::string crlf = make("crlf.txt", "one\r\ntwo\r\n\r\n\r\n");
    std::string utf16 = make("utf16.txt", std::string("h\0i\0\r\0\n\0\x3a\x04\r\0\n\0", 14));
    std::string nul = make("with_zero.txt", std::string("ab\0cd\nef\n", 9));
    std::string latin = make("latin.txt", "caf\xe9");
    check({
        {"vfs.file.contents[" + make("empty.txt", "") + "]", ""},
        {"vfs.file.contents[" + make("full.txt", full) + "]", full},
        {"vfs.file.contents[" + make("over.txt", full + "a") + "]", "error: File is too large for this check."},
        {"vfs.file.contents[" + crlf + "]", "one\r\ntwo"},
        {"vfs.file.contents[" + utf16 + ",UTF-16]", "hi\r\n\xd0\xba"},
        {"vfs.file.contents[" + utf16 + "]", "h"},
        {"vfs.file.contents[" + nul + "]", "abef"},
        // The name is used as given: only the exact table name or the number selects
        // the code page; a lower-case name leaves the bytes as they are.
        {"vfs.file.contents[" + latin + ",WINDOWS-1252]", "caf\xc3\xa9"},
        {"vfs.file.contents[" + latin + ",cp1252]", "caf\xc3\xa9"},
        {"vfs.file.contents[" + latin + ",1252]", "caf\xc3\xa9"},
        {"vfs.file.contents[" + latin + ",windows-1252]", "caf\xe9"},
    });
}

TEST_F(FileItems, Search) {
    std::string f = make("abc.txt", "a1\nb2\nc3\n");
    std::string crlf = make("crlf.txt", "x1\r\ny2\r\n");
    std::string utf16 = make("utf16.txt", std::string("a\0\n\0b\0\n\0", 8));
    const std::string re = ",\"[bc]([0-9])\"";
    check({
        {"vfs.file.regexp[" + f + re + ",,3,,\\1]", "3"},
        {"vfs.file.regexp[" + f + re + ",,,1,\\1]", ""},
        {"vfs.file.regexp[" + f + re + ",,2,2,<\\1\\0>]", "<2b2>"},
        {"vfs.file.regexp[" + f + re + "]", "b2"},
        {"vfs.file.regexp[" + f + ",B]", ""},
        {"vfs.file.regexp[" + f + ",^c3$]", "c3"},
        {"vfs.file.regexp[" + crlf + ",2$]", "y2"},
        {"vfs.file.regexp[" + utf16 + ",^b$,UTF-16]", "b"},
        {"vfs.file.regmatch[" + f + re + "]", "1"},
        {"vfs.file.regmatch[" + f + re + ",,,1]", "0"},
        {"vfs.file.regmatch[" + f + re + ",,3,3]", "1"},
        {"vfs.file.regmatch[" + f + re + ",,4]", "0"},
        {"vfs.file.regmatch[" + f + ",A1]", "0"},
        {"vfs.file.regmatch[" + crlf + ",^x1$]", "1"},
        {"vfs.file.regmatch[" + make("empty.txt", "") + ",.*]", "0"},
    });
}

TEST_F(FileItems, Digests) {
    std::string empty = make("empty.txt", "");
    std::string abc = make("abc.txt", "abc");
    check({
        {"vfs.file.md5sum[" + empty + "]", "d41d8cd98f00b204e9800998ecf8427e"},
        {"vfs.file.cksum[" + empty + "]", "4294967295"},
        {"vfs.file.md5sum[" + abc + "]", "900150983cd24fb0d6963f7d28e17f72"},
        {"vfs.file.cksum[" + abc + "]", "1219131554"},
    });
}

// A Timeout already passed at the first check point stops every reading item.
TEST_F(FileItems, TimeLimitIsChecked) {
    item_settings settings = get_item_settings();
    settings.timeout = -1;
    set_item_settings(settings);
    std::string f = make("f.txt", "a1\n");
    for (const char* key : {"vfs.file.contents[", "vfs.file.md5sum[", "vfs.file.cksum["})
        EXPECT_EQ("error: Timeout while processing item.", evaluate(key + f + "]")) << key;
    EXPECT_EQ("error: Timeout while processing item.", evaluate("vfs.file.regexp[" + f + ",a]"));
    EXPECT_EQ("error: Timeout while processing item.", evaluate("vfs.file.regmatch[" + f + ",a]"));
    EXPECT_EQ("3", evaluate("vfs.file.size[" + f + "]"));
}

}  // namespace
