#include "kvrbase/str.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(Str, FormatBounded) {
    char buffer[4];
    EXPECT_EQ(3u, format_bounded(buffer, sizeof(buffer), "%s", "0123456789"));
    EXPECT_STREQ("012", buffer);
    EXPECT_EQ(2u, format_bounded(buffer, sizeof(buffer), "%d", 42));
    EXPECT_STREQ("42", buffer);
    EXPECT_EQ(0u, format_bounded(buffer, 0, "%s", "x"));
}

TEST(Str, FormatStringBeyondTheFirstBuffer) {
    std::string big(5000, 'x');
    EXPECT_EQ(big + "!", format_string("%s!", big.c_str()));
}

TEST(Str, CopyAndAppendBounded) {
    char buffer[6];
    EXPECT_EQ(5u, copy_bounded(buffer, "abcdefgh", sizeof(buffer)));
    EXPECT_STREQ("abcde", buffer);
    copy_bounded(buffer, "ab", sizeof(buffer));
    EXPECT_EQ(3u, append_bounded(buffer, "cdefg", sizeof(buffer)));
    EXPECT_STREQ("abcde", buffer);
    EXPECT_EQ(0u, copy_bounded(buffer, "z", 0));
    EXPECT_STREQ("abcde", buffer);
}

TEST(Str, Trims) {
    std::string s = "  \"x y\" \n";
    EXPECT_EQ(2u, trim_right(s, " \n"));
    trim_left(s, " ");
    EXPECT_EQ("\"x y\"", s);
    std::string all = "   ";
    EXPECT_EQ(3u, trim_right(all, " "));
    EXPECT_EQ("", all);

    char c[] = "\t a b \t";
    EXPECT_EQ(2u, trim_right(c, " \t"));
    trim_left(c, " \t");
    EXPECT_STREQ("a b", c);
}

TEST(Str, RemoveTrailingZeros) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{"10.500", "10.5"}, {"10.0", "10"}, {"100", "100"}, {"0.000", "0"}, {"1.", "1"}};
    for (const auto& c : cases) {
        std::string s = c.in;
        remove_trailing_zeros(s);
        EXPECT_EQ(c.out, s) << c.in;
    }
}

TEST(Str, SplitList) {
    struct {
        const char* text;
        std::vector<std::string_view> elements;
    } cases[] = {
        {"a", {"a"}},
        {"a,b,c", {"a", "b", "c"}},
        {"", {""}},
        {",", {"", ""}},
        {"a,,b", {"a", "", "b"}},
        {"a,", {"a", ""}},
        {",a", {"", "a"}},
        {" a , b ", {" a ", " b "}},  // blanks are kept; trim_list_blanks removes them
    };
    for (const auto& c : cases) EXPECT_EQ(c.elements, split_list(c.text, ',')) << c.text;
    EXPECT_EQ((std::vector<std::string_view>{"a", "b,c"}), split_list("a;b,c", ';'));
}

TEST(Str, ListHelpers) {
    std::string list = " a , b,\tc ,, d";
    trim_list_blanks(list, ',');
    EXPECT_EQ("a,b,c,,d", list);
    EXPECT_EQ(0, string_in_list("a,b,c", "b", ','));
    EXPECT_EQ(0, string_in_list("a,,c", "", ','));
    EXPECT_EQ(-1, string_in_list("a,b,c", "B", ','));
    EXPECT_EQ(-1, string_in_list("ab,c", "a", ','));
}

TEST(Str, CaseInsensitive) {
    EXPECT_EQ(0, compare_nocase_n("HeLLo", "hello world", 5));
    EXPECT_NE(0, compare_nocase_n("hello", "help", 4));
    EXPECT_EQ(0, compare_nocase_n(nullptr, nullptr, 3));
    EXPECT_GT(compare_nocase_n(nullptr, "a", 3), 0);
    EXPECT_LT(compare_nocase_n("a", nullptr, 3), 0);

    const char* hay = "The Quick Fox";
    EXPECT_EQ(hay + 4, find_nocase(hay, "quick"));
    EXPECT_EQ(hay, find_nocase(hay, ""));
    EXPECT_EQ(hay, find_nocase(hay, nullptr));
    EXPECT_EQ(nullptr, find_nocase("", "a"));
    EXPECT_EQ(nullptr, find_nocase(hay, "slow"));

    std::string up = "abc-1";
    to_upper(up);
    EXPECT_EQ("ABC-1", up);
}

TEST(Str, HexDigits) {
    EXPECT_EQ('0', hex_digit_char(0));
    EXPECT_EQ('9', hex_digit_char(9));
    EXPECT_EQ('a', hex_digit_char(10));
    EXPECT_EQ('f', hex_digit_char(15));
    EXPECT_EQ(11, hex_digit_value('b'));
    EXPECT_EQ(11, hex_digit_value('B'));
    EXPECT_EQ(7, hex_digit_value('7'));
    EXPECT_EQ(-1, hex_digit_value('g'));
}

}  // namespace

TEST(Str, UnescapeOctalAsInMountTables) {
    const struct {
        const char* text;
        std::string expected;
    } cases[] = {
        {"/mnt/my\\040disk", "/mnt/my disk"},
        {"a\\011b\\012c\\134d", "a\tb\nc\\d"},
        {"\\040", " "},
        {"end\\04", "end\\04"},      // too short: kept
        {"x\\400y", "x\\400y"},      // first digit above 3: no byte
        {"x\\08y", "x\\08y"},        // not octal
        {"plain", "plain"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, unescape_octal(c.text)) << c.text;
}
