#include "kvrcommon/crc32_cksum.h"

#include <array>

namespace {

constexpr uint32_t POLYNOMIAL = 0x04C11DB7;

// tables[0] is the byte table; tables[k][b] is the CRC of byte b followed by k
// zero bytes, so that eight bytes are folded in with eight lookups at once.
using slice_tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr slice_tables make_tables() {
    slice_tables t{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint32_t crc = b << 24;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ POLYNOMIAL : crc << 1;
        t[0][b] = crc;
    }
    for (size_t k = 1; k < 8; ++k)
        for (size_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] << 8) ^ t[0][t[k - 1][b] >> 24];
    return t;
}

constexpr slice_tables tables = make_tables();

inline uint32_t crc_byte(uint32_t crc, unsigned char byte) { return (crc << 8) ^ tables[0][(crc >> 24) ^ byte]; }

}  // namespace

const uint32_t* cksum_byte_table() { return tables[0].data(); }

void cksum_append(cksum_state* state, const void* data, size_t size) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    uint32_t crc = state->crc;
    state->length += size;
    while (size >= 8) {
        uint32_t a = crc ^ (static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                            static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]));
        crc = tables[7][a >> 24] ^ tables[6][(a >> 16) & 0xff] ^ tables[5][(a >> 8) & 0xff] ^ tables[4][a & 0xff] ^
              tables[3][p[4]] ^ tables[2][p[5]] ^ tables[1][p[6]] ^ tables[0][p[7]];
        p += 8;
        size -= 8;
    }
    while (size-- > 0) crc = crc_byte(crc, *p++);
    state->crc = crc;
}

uint32_t cksum_finish(const cksum_state* state) {
    uint32_t crc = state->crc;
    for (uint64_t n = state->length; n != 0; n >>= 8) crc = crc_byte(crc, static_cast<unsigned char>(n & 0xff));
    return ~crc;
}
