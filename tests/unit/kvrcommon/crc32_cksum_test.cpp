#include "kvrcommon/crc32_cksum.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The CRC one bit at a time, straight from the polynomial: what the table-driven
// code must agree with.
uint32_t bitwise_crc(uint32_t crc, const unsigned char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        crc ^= static_cast<uint32_t>(data[i]) << 24;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

uint32_t bitwise_cksum(const std::vector<unsigned char>& data) {
    uint32_t crc = bitwise_crc(0, data.data(), data.size());
    for (uint64_t n = data.size(); n != 0; n >>= 8) {
        unsigned char byte = static_cast<unsigned char>(n & 0xff);
        crc = bitwise_crc(crc, &byte, 1);
    }
    return ~crc;
}

uint32_t cksum_of(const void* data, size_t size) {
    cksum_state state;
    cksum_append(&state, data, size);
    return cksum_finish(&state);
}

std::vector<unsigned char> pattern_bytes(size_t size) {
    std::vector<unsigned char> data(size);
    uint32_t x = 12345;
    for (auto& b : data) {
        x = x * 1103515245u + 12345u;
        b = static_cast<unsigned char>(x >> 16);
    }
    return data;
}

TEST(Cksum, TableIsTheStandardOne) {
    const uint32_t* table = cksum_byte_table();
    const struct {
        unsigned index;
        uint32_t entry;
    } cases[] = {{0, 0x00000000}, {1, 0x04C11DB7}, {2, 0x09823B6E}, {128, 0x690CE0EE}, {255, 0xB1F740B4}};
    for (const auto& c : cases) EXPECT_EQ(c.entry, table[c.index]) << c.index;
    for (unsigned i = 0; i < 256; ++i) {
        unsigned char byte = static_cast<unsigned char>(i);
        ASSERT_EQ(bitwise_crc(0, &byte, 1), table[i]) << i;
    }
}

// The figures of coreutils' cksum for the same bytes.
TEST(Cksum, AgreesWithTheCksumUtility) {
    std::string x300(300, 'x');
    std::string all_bytes;
    for (int r = 0; r < 5; ++r)
        for (int i = 0; i < 256; ++i) all_bytes += static_cast<char>(i);
    const struct {
        std::string data;
        uint32_t sum;
    } cases[] = {
        {"", 4294967295u},  {"abc", 1219131554u},     {"123456789", 930766865u},
        {x300, 3786917833u}, {all_bytes, 1686343470u},
    };
    for (const auto& c : cases) EXPECT_EQ(c.sum, cksum_of(c.data.data(), c.data.size())) << c.data.size();
}

// Every length around the eight-byte steps and the 128-byte blocks of the folding
// path, fed whole and in two pieces cut at every offset, gives the bitwise result.
TEST(Cksum, PiecesAndLengthsAgreeWithTheBitwiseCrc) {
    std::vector<unsigned char> data = pattern_bytes(600);
    for (size_t size = 0; size <= 400; ++size) {
        std::vector<unsigned char> part(data.begin(), data.begin() + static_cast<ptrdiff_t>(size));
        uint32_t expected = bitwise_cksum(part);
        ASSERT_EQ(expected, cksum_of(part.data(), part.size())) << size;
        for (size_t cut = 0; cut <= size; ++cut) {
            cksum_state state;
            cksum_append(&state, part.data(), cut);
            cksum_append(&state, part.data() + cut, size - cut);
            ASSERT_EQ(expected, cksum_finish(&state)) << size << " cut " << cut;
        }
    }
    // Unaligned starts of a longer run.
    for (size_t offset = 1; offset < 8; ++offset) {
        std::vector<unsigned char> part(data.begin() + static_cast<ptrdiff_t>(offset), data.end());
        EXPECT_EQ(bitwise_cksum(part), cksum_of(part.data(), part.size())) << offset;
    }
}

// The folding path (where the processor has it) and the table give the same
// register on a long run, from a register that is not zero too.
TEST(Cksum, FoldingAgreesWithTheTable) {
    std::vector<unsigned char> data = pattern_bytes(1 << 20);
    for (size_t size : {size_t{128}, size_t{129}, size_t{255}, size_t{256}, size_t{1000}, data.size()}) {
        for (uint32_t start : {0u, 0xDEADBEEFu}) {
            uint32_t fast = start;
            if (!cksum_crc_fast(&fast, data.data(), size)) GTEST_SKIP() << "no carry-less multiply here";
            EXPECT_EQ(cksum_crc_table(start, data.data(), size), fast) << size;
        }
    }
}

// The length goes in with as many bytes as it needs: 255, 256 and 65,536 bytes
// add one, two and three bytes of length.
TEST(Cksum, LengthBytes) {
    for (size_t size : {255u, 256u, 65535u, 65536u, 65537u}) {
        std::vector<unsigned char> data = pattern_bytes(size);
        EXPECT_EQ(bitwise_cksum(data), cksum_of(data.data(), data.size())) << size;
    }
}

}  // namespace
