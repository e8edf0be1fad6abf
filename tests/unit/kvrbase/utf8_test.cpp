#include "kvrbase/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utf8, Validity) {
    const struct {
        std::string text;
        int rc;
    } cases[] = {
        {"plain ascii", 0},
        {"\xc3\xa9", 0},              // é
        {"\xe2\x82\xac", 0},          // €
        {"\xf0\x9f\x98\x80", 0},      // U+1F600
        {"\xf4\x8f\xbf\xbf", 0},      // U+10FFFF
        {"\xc0\xaf", -1},             // overlong "/"
        {"\xe0\x80\xaf", -1},         // overlong, three bytes
        {"\xed\xa0\x80", -1},         // surrogate U+D800
        {"\xf4\x90\x80\x80", -1},     // above U+10FFFF
        {"\x80", -1},                 // stray continuation
        {"\xc3", -1},                 // cut short
        {"\xe2\x82", -1},
        {"\xfe", -1},
        {"\xff", -1},
        {"a\xc3(", -1},
        {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.rc, is_valid_utf8(c.text)) << testing::PrintToString(c.text);
}

TEST(Utf8, Lengths) {
    std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
    EXPECT_EQ(4u, utf8_length(text));
    EXPECT_EQ(1u, utf8_char_length('a'));
    EXPECT_EQ(2u, utf8_char_length(0xc3));
    EXPECT_EQ(3u, utf8_char_length(0xe2));
    EXPECT_EQ(4u, utf8_char_length(0xf0));
    EXPECT_EQ(0u, utf8_char_length(0x80));
    EXPECT_EQ(0u, utf8_char_length(0xf8));
    EXPECT_EQ(0u, utf8_prefix_bytes(text, 0));
    EXPECT_EQ(3u, utf8_prefix_bytes(text, 2));
    EXPECT_EQ(10u, utf8_prefix_bytes(text, 4));
    EXPECT_EQ(10u, utf8_prefix_bytes(text, 99));
    EXPECT_EQ(1u, utf8_prefix_bytes("a\x80z", 3));  // stops at a byte that cannot start a character
    EXPECT_EQ(2u, utf8_prefix_bytes("a\xe2", 2));   // a cut character ends at the end of the text
}

}  // namespace
