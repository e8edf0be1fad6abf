#include "kvrsysinfo/item_result.h"

#include <gtest/gtest.h>

namespace {

struct uint_case {
    const char* text;
    bool has_value;
    uint64_t value;
    const char* text_after;
};

TEST(ItemResult, TextToUnsigned) {
    const uint_case cases[] = {
        {" \"+42.00\" ", true, 42, "42"},
        {"12.000", true, 12, "12"},
        {"12.5", false, 0, "12.5"},
        {"0x10", false, 0, "0x10"},
        {"18446744073709551615", true, UINT64_MAX, "18446744073709551615"},
        {"18446744073709551616", false, 0, "18446744073709551616"},
        {"-1", false, 0, "-1"},
        {"", false, 0, ""},
        {"100", true, 100, "100"},
        {"000000000000000000000001", false, 0, "000000000000000000000001"},
    };
    for (const uint_case& c : cases) {
        SCOPED_TRACE(c.text);
        item_result result;
        set_result_text(result, c.text);
        const uint64_t* value = get_result_uint64(result);
        if (c.has_value) {
            ASSERT_NE(nullptr, value);
            EXPECT_EQ(c.value, *value);
            EXPECT_TRUE(result.types & RESULT_UINT64);
        } else {
            EXPECT_EQ(nullptr, value);
            EXPECT_FALSE(result.types & RESULT_UINT64);
        }
        EXPECT_EQ(c.text_after, result.value_text);
    }
}

TEST(ItemResult, StringIsPreferredOverTextForNumbers) {
    item_result result;
    set_result_string(result, "7");
    set_result_text(result, "8");
    ASSERT_NE(nullptr, get_result_uint64(result));
    EXPECT_EQ(7u, result.value_uint64);
}

TEST(ItemResult, DoubleToUnsignedTruncates) {
    const struct {
        double in;
        bool has_value;
        uint64_t out;
    } cases[] = {{3.99, true, 3}, {0.0, true, 0}, {-0.5, false, 0}, {1e30, false, 0}};
    for (const auto& c : cases) {
        item_result result;
        set_result_double(result, c.in);
        const uint64_t* value = get_result_uint64(result);
        EXPECT_EQ(c.has_value, value != nullptr) << c.in;
        if (value != nullptr) {
            EXPECT_EQ(c.out, *value);
        }
    }
}

TEST(ItemResult, TextToDouble) {
    const struct {
        const char* text;
        bool has_value;
        double value;
    } cases[] = {
        {" \"1.50\" ", true, 1.5}, {"+2e3", true, 2000}, {"-1.5", true, -1.5}, {"1e", false, 0}, {"abc", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        item_result result;
        set_result_string(result, c.text);
        const double* value = get_result_double(result);
        EXPECT_EQ(c.has_value, value != nullptr);
        if (value != nullptr) {
            EXPECT_DOUBLE_EQ(c.value, *value);
        }
    }
    item_result from_uint;
    set_result_uint64(from_uint, 5);
    ASSERT_NE(nullptr, get_result_double(from_uint));
    EXPECT_DOUBLE_EQ(5.0, from_uint.value_double);
}

TEST(ItemResult, ToStringAndText) {
    item_result text;
    set_result_text(text, "first\r\nsecond");
    ASSERT_NE(nullptr, get_result_string(text));
    EXPECT_EQ("first", text.value_string);

    item_result number;
    set_result_uint64(number, 18446744073709551615ULL);
    ASSERT_NE(nullptr, get_result_string(number));
    EXPECT_EQ("18446744073709551615", number.value_string);

    item_result real;
    set_result_double(real, 0.25);
    ASSERT_NE(nullptr, get_result_text(real));
    EXPECT_EQ("0.250000", real.value_text);

    item_result both;
    set_result_uint64(both, 3);
    set_result_double(both, 4.5);
    ASSERT_NE(nullptr, get_result_text(both));
    EXPECT_EQ("3", both.value_text);  // the unsigned value comes first

    item_result str;
    set_result_string(str, "a\nb");
    ASSERT_NE(nullptr, get_result_text(str));
    EXPECT_EQ("a\nb", str.value_text);

    item_result empty;
    EXPECT_EQ(nullptr, get_result_string(empty));
    EXPECT_EQ(nullptr, get_result_text(empty));
    EXPECT_EQ(nullptr, get_result_uint64(empty));
    EXPECT_EQ(nullptr, get_result_double(empty));
    EXPECT_EQ(nullptr, get_result_message(empty));
}

TEST(ItemResult, FreeClearsEveryKind) {
    item_result result;
    set_result_string(result, "x");
    set_result_message(result, "m");
    free_item_result(result);
    EXPECT_EQ(0u, result.types);
    EXPECT_TRUE(result.value_string.empty());
    EXPECT_TRUE(result.message.empty());
}

}  // namespace
