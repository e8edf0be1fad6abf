#include "kvrcommon/crc32_cksum.h"

#include <array>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KVR_CKSUM_CLMUL 1
#endif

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

#ifdef KVR_CKSUM_CLMUL

// x^n mod P, P = x^32 + POLYNOMIAL: the factor that moves a term n bits on.
constexpr uint64_t x_power_mod(unsigned n) {
    uint64_t r = 1;
    for (unsigned i = 0; i < n; ++i) {
        r <<= 1;
        if ((r & 0x100000000u) != 0) r ^= 0x100000000u | POLYNOMIAL;
    }
    return r;
}

template <unsigned d>
__attribute__((target("pclmul,sse4.1"))) inline __m128i factors() {
    constexpr uint64_t low = x_power_mod(d), high = x_power_mod(d + 64);
    return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
}

// Folding a 128-bit value H = Hhi·x^64 + Hlo forward over d bits:
// Hhi·(x^(d+64) mod P) + Hlo·(x^d mod P), a value of at most 96 bits that is
// congruent to H·x^d, so the CRC of what follows is unchanged.
__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i h, __m128i factors) {
    // factors: low half x^d mod P, high half x^(d+64) mod P.
    return _mm_xor_si128(_mm_clmulepi64_si128(h, factors, 0x11), _mm_clmulepi64_si128(h, factors, 0x00));
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i load_be(const unsigned char* p, __m128i reverse) {
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), reverse);
}

// The CRC of at least 128 bytes with carry-less multiplication: eight 128-bit
// lanes folded 1024 bits at a time (enough lanes to hide the multiplier's
// latency), joined into one, which then stands for the first 16 bytes of the
// rest and goes through the table with it.
__attribute__((target("pclmul,sse4.1"))) uint32_t crc_clmul(uint32_t crc, const unsigned char* p, size_t size) {
    constexpr int LANES = 8;
    constexpr size_t BLOCK = 16 * LANES;
    const __m128i reverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    const __m128i by_block = factors<8 * BLOCK>();
    const __m128i join[LANES - 1] = {factors<7 * 128>(), factors<6 * 128>(), factors<5 * 128>(), factors<4 * 128>(),
                                     factors<3 * 128>(), factors<2 * 128>(), factors<1 * 128>()};

    __m128i lane[LANES];
    for (int i = 0; i < LANES; ++i) lane[i] = load_be(p + 16 * i, reverse);
    // The register enters as the top 32 bits of the first lane.
    lane[0] = _mm_xor_si128(lane[0], _mm_set_epi64x(static_cast<long long>(static_cast<uint64_t>(crc) << 32), 0));
    p += BLOCK;
    size -= BLOCK;
    while (size >= BLOCK) {
        for (int i = 0; i < LANES; ++i) lane[i] = _mm_xor_si128(fold(lane[i], by_block), load_be(p + 16 * i, reverse));
        p += BLOCK;
        size -= BLOCK;
    }
    __m128i joined = lane[LANES - 1];
    for (int i = 0; i < LANES - 1; ++i) joined = _mm_xor_si128(joined, fold(lane[i], join[i]));
    alignas(16) unsigned char head[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(head), _mm_shuffle_epi8(joined, reverse));
    uint32_t out = 0;
    for (unsigned char b : head) out = crc_byte(out, b);
    return cksum_crc_table(out, p, size);
}

bool have_clmul() {
    static const bool supported = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return supported;
}

#endif

}  // namespace

const uint32_t* cksum_byte_table() { return tables[0].data(); }

uint32_t cksum_crc_table(uint32_t crc, const void* data, size_t size) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    while (size >= 8) {
        uint32_t a = crc ^ (static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                            static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]));
        crc = tables[7][a >> 24] ^ tables[6][(a >> 16) & 0xff] ^ tables[5][(a >> 8) & 0xff] ^ tables[4][a & 0xff] ^
              tables[3][p[4]] ^ tables[2][p[5]] ^ tables[1][p[6]] ^ tables[0][p[7]];
        p += 8;
        size -= 8;
    }
    while (size-- > 0) crc = crc_byte(crc, *p++);
    return crc;
}

bool cksum_crc_fast(uint32_t* crc, const void* data, size_t size) {
#ifdef KVR_CKSUM_CLMUL
    if (size >= 128 && have_clmul()) {
        *crc = crc_clmul(*crc, static_cast<const unsigned char*>(data), size);
        return true;
    }
#endif
    (void)crc;
    (void)data;
    (void)size;
    return false;
}

void cksum_append(cksum_state* state, const void* data, size_t size) {
    state->length += size;
    if (!cksum_crc_fast(&state->crc, data, size)) state->crc = cksum_crc_table(state->crc, data, size);
}

uint32_t cksum_finish(const cksum_state* state) {
    uint32_t crc = state->crc;
    for (uint64_t n = state->length; n != 0; n >>= 8) crc = crc_byte(crc, static_cast<unsigned char>(n & 0xff));
    return ~crc;
}
