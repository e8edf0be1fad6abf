#include "kvrcommon/numbers.h"

#include <gtest/gtest.h>

namespace {

TEST(Numbers, ParseUintRange) {
    const struct {
        const char* text;
        size_t n;
        size_t size;
        uint64_t min, max;
        int rc;
        uint64_t value;
    } cases[] = {
        {"12345", 3, 8, 0, UINT64_MAX, 0, 123},
        {"12a", 3, 8, 0, UINT64_MAX, -1, 0},
        {"", 5, 8, 0, UINT64_MAX, -1, 0},
        {"1", 0, 8, 0, UINT64_MAX, -1, 0},
        {"1", 1, 9, 0, UINT64_MAX, -1, 0},
        {"18446744073709551615", 21, 8, 0, UINT64_MAX, 0, UINT64_MAX},
        {"18446744073709551616", 21, 8, 0, UINT64_MAX, -1, 0},
        {"99999999999999999999", 21, 8, 0, UINT64_MAX, -1, 0},
        {"65535", 21, 2, 0, 65535, 0, 65535},
        {"65536", 21, 2, 0, 65535, -1, 0},
        {"5", 21, 8, 10, 20, -1, 0},
        {"+5", 21, 8, 0, 20, -1, 0},
        {" 5", 21, 8, 0, 20, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        uint64_t value = 0;
        EXPECT_EQ(c.rc, parse_uint_range(c.text, c.n, &value, c.size, c.min, c.max));
        if (c.rc == 0) {
            EXPECT_EQ(c.value, value);
        }
    }
}

TEST(Numbers, ParseUintRangeStoresOnlyTheLowBytes) {
    unsigned char bytes[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    ASSERT_EQ(0, parse_uint_range("258", 21, bytes, 2, 0, 65535));
    EXPECT_EQ(0x02, bytes[0]);
    EXPECT_EQ(0x01, bytes[1]);
    EXPECT_EQ(0xAA, bytes[2]);
    EXPECT_EQ(0, parse_uint_range("7", 21, nullptr, 0, 0, 10));  // only checked
    EXPECT_EQ(-1, parse_uint_range("7", 21, bytes, 0, 0, 10));
}

TEST(Numbers, ParseUint64ReadsTheWholeText) {
    uint64_t value = 0;
    EXPECT_EQ(0, parse_uint64("000000000000000000001", &value));
    EXPECT_EQ(1u, value);
    EXPECT_EQ(-1, parse_uint64("0000000000000000000001x", &value));
}

TEST(Numbers, SuffixedValues) {
    const struct {
        const char* text;
        int rc;
        uint64_t value;
    } cases[] = {
        {"1K", 0, 1024},
        {"2G", 0, 2147483648ULL},
        {"3M", 0, 3 * 1048576ULL},
        {"1T", 0, 1099511627776ULL},
        {"17", 0, 17},
        {"1k", -1, 0},
        {"K", -1, 0},
        {"", -1, 0},
        {"16777215T", 0, 16777215ULL << 40},
        {"16777216T", -1, 0},  // 2^64: the multiplication would wrap to 0
        {"17592186044416M", -1, 0},
        {"18446744073709551615", 0, UINT64_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        uint64_t value = 0;
        EXPECT_EQ(c.rc, str_to_uint64_suffixed(c.text, "KMGT", &value));
        if (c.rc == 0) {
            EXPECT_EQ(c.value, value);
        }
    }
    uint64_t value = 0;
    EXPECT_EQ(-1, str_to_uint64_suffixed("1K", "MG", &value));  // K not among the suffixes given
}

TEST(Numbers, IsDouble) {
    for (const char* text : {"1e5", " -1.5 ", ".5", "5.", "+3", "1.5E-3", "0"}) EXPECT_EQ(0, is_double(text)) << text;
    for (const char* text : {"1e", "+", "1.5x", "e5", "", ".", " ", "1 2", "--1", "1e+"})
        EXPECT_EQ(-1, is_double(text)) << text;
}

}  // namespace
