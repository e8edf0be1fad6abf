#include "kvrcommon/md5.h"

#include <cstring>

namespace {

uint32_t rotate_left(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// The 64 steps written out, as the standard lists them: with constant shifts
// and indices the compiler keeps everything in registers, about half again as
// fast as a loop that picks them from tables.
void transform(uint32_t state[4], const unsigned char block[64]) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i)
        m[i] = static_cast<uint32_t>(block[i * 4]) | static_cast<uint32_t>(block[i * 4 + 1]) << 8 |
               static_cast<uint32_t>(block[i * 4 + 2]) << 16 | static_cast<uint32_t>(block[i * 4 + 3]) << 24;
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    a = b + rotate_left(a + ((b & c) | (~b & d)) + 0xd76aa478u + m[0], 7);
    d = a + rotate_left(d + ((a & b) | (~a & c)) + 0xe8c7b756u + m[1], 12);
    c = d + rotate_left(c + ((d & a) | (~d & b)) + 0x242070dbu + m[2], 17);
    b = c + rotate_left(b + ((c & d) | (~c & a)) + 0xc1bdceeeu + m[3], 22);
    a = b + rotate_left(a + ((b & c) | (~b & d)) + 0xf57c0fafu + m[4], 7);
    d = a + rotate_left(d + ((a & b) | (~a & c)) + 0x4787c62au + m[5], 12);
    c = d + rotate_left(c + ((d & a) | (~d & b)) + 0xa8304613u + m[6], 17);
    b = c + rotate_left(b + ((c & d) | (~c & a)) + 0xfd469501u + m[7], 22);
    a = b + rotate_left(a + ((b & c) | (~b & d)) + 0x698098d8u + m[8], 7);
    d = a + rotate_left(d + ((a & b) | (~a & c)) + 0x8b44f7afu + m[9], 12);
    c = d + rotate_left(c + ((d & a) | (~d & b)) + 0xffff5bb1u + m[10], 17);
    b = c + rotate_left(b + ((c & d) | (~c & a)) + 0x895cd7beu + m[11], 22);
    a = b + rotate_left(a + ((b & c) | (~b & d)) + 0x6b901122u + m[12], 7);
    d = a + rotate_left(d + ((a & b) | (~a & c)) + 0xfd987193u + m[13], 12);
    c = d + rotate_left(c + ((d & a) | (~d & b)) + 0xa679438eu + m[14], 17);
    b = c + rotate_left(b + ((c & d) | (~c & a)) + 0x49b40821u + m[15], 22);
    a = b + rotate_left(a + ((d & b) | (~d & c)) + 0xf61e2562u + m[1], 5);
    d = a + rotate_left(d + ((c & a) | (~c & b)) + 0xc040b340u + m[6], 9);
    c = d + rotate_left(c + ((b & d) | (~b & a)) + 0x265e5a51u + m[11], 14);
    b = c + rotate_left(b + ((a & c) | (~a & d)) + 0xe9b6c7aau + m[0], 20);
    a = b + rotate_left(a + ((d & b) | (~d & c)) + 0xd62f105du + m[5], 5);
    d = a + rotate_left(d + ((c & a) | (~c & b)) + 0x02441453u + m[10], 9);
    c = d + rotate_left(c + ((b & d) | (~b & a)) + 0xd8a1e681u + m[15], 14);
    b = c + rotate_left(b + ((a & c) | (~a & d)) + 0xe7d3fbc8u + m[4], 20);
    a = b + rotate_left(a + ((d & b) | (~d & c)) + 0x21e1cde6u + m[9], 5);
    d = a + rotate_left(d + ((c & a) | (~c & b)) + 0xc33707d6u + m[14], 9);
    c = d + rotate_left(c + ((b & d) | (~b & a)) + 0xf4d50d87u + m[3], 14);
    b = c + rotate_left(b + ((a & c) | (~a & d)) + 0x455a14edu + m[8], 20);
    a = b + rotate_left(a + ((d & b) | (~d & c)) + 0xa9e3e905u + m[13], 5);
    d = a + rotate_left(d + ((c & a) | (~c & b)) + 0xfcefa3f8u + m[2], 9);
    c = d + rotate_left(c + ((b & d) | (~b & a)) + 0x676f02d9u + m[7], 14);
    b = c + rotate_left(b + ((a & c) | (~a & d)) + 0x8d2a4c8au + m[12], 20);
    a = b + rotate_left(a + (b ^ c ^ d) + 0xfffa3942u + m[5], 4);
    d = a + rotate_left(d + (a ^ b ^ c) + 0x8771f681u + m[8], 11);
    c = d + rotate_left(c + (d ^ a ^ b) + 0x6d9d6122u + m[11], 16);
    b = c + rotate_left(b + (c ^ d ^ a) + 0xfde5380cu + m[14], 23);
    a = b + rotate_left(a + (b ^ c ^ d) + 0xa4beea44u + m[1], 4);
    d = a + rotate_left(d + (a ^ b ^ c) + 0x4bdecfa9u + m[4], 11);
    c = d + rotate_left(c + (d ^ a ^ b) + 0xf6bb4b60u + m[7], 16);
    b = c + rotate_left(b + (c ^ d ^ a) + 0xbebfbc70u + m[10], 23);
    a = b + rotate_left(a + (b ^ c ^ d) + 0x289b7ec6u + m[13], 4);
    d = a + rotate_left(d + (a ^ b ^ c) + 0xeaa127fau + m[0], 11);
    c = d + rotate_left(c + (d ^ a ^ b) + 0xd4ef3085u + m[3], 16);
    b = c + rotate_left(b + (c ^ d ^ a) + 0x04881d05u + m[6], 23);
    a = b + rotate_left(a + (b ^ c ^ d) + 0xd9d4d039u + m[9], 4);
    d = a + rotate_left(d + (a ^ b ^ c) + 0xe6db99e5u + m[12], 11);
    c = d + rotate_left(c + (d ^ a ^ b) + 0x1fa27cf8u + m[15], 16);
    b = c + rotate_left(b + (c ^ d ^ a) + 0xc4ac5665u + m[2], 23);
    a = b + rotate_left(a + (c ^ (b | ~d)) + 0xf4292244u + m[0], 6);
    d = a + rotate_left(d + (b ^ (a | ~c)) + 0x432aff97u + m[7], 10);
    c = d + rotate_left(c + (a ^ (d | ~b)) + 0xab9423a7u + m[14], 15);
    b = c + rotate_left(b + (d ^ (c | ~a)) + 0xfc93a039u + m[5], 21);
    a = b + rotate_left(a + (c ^ (b | ~d)) + 0x655b59c3u + m[12], 6);
    d = a + rotate_left(d + (b ^ (a | ~c)) + 0x8f0ccc92u + m[3], 10);
    c = d + rotate_left(c + (a ^ (d | ~b)) + 0xffeff47du + m[10], 15);
    b = c + rotate_left(b + (d ^ (c | ~a)) + 0x85845dd1u + m[1], 21);
    a = b + rotate_left(a + (c ^ (b | ~d)) + 0x6fa87e4fu + m[8], 6);
    d = a + rotate_left(d + (b ^ (a | ~c)) + 0xfe2ce6e0u + m[15], 10);
    c = d + rotate_left(c + (a ^ (d | ~b)) + 0xa3014314u + m[6], 15);
    b = c + rotate_left(b + (d ^ (c | ~a)) + 0x4e0811a1u + m[13], 21);
    a = b + rotate_left(a + (c ^ (b | ~d)) + 0xf7537e82u + m[4], 6);
    d = a + rotate_left(d + (b ^ (a | ~c)) + 0xbd3af235u + m[11], 10);
    c = d + rotate_left(c + (a ^ (d | ~b)) + 0x2ad7d2bbu + m[2], 15);
    b = c + rotate_left(b + (d ^ (c | ~a)) + 0xeb86d391u + m[9], 21);
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

}  // namespace

void md5_init(md5_state* md5) {
    md5->state[0] = 0x67452301;
    md5->state[1] = 0xefcdab89;
    md5->state[2] = 0x98badcfe;
    md5->state[3] = 0x10325476;
    md5->bytes = 0;
}

void md5_append(md5_state* md5, const void* data, size_t length) {
    const auto* p = static_cast<const unsigned char*>(data);
    size_t filled = static_cast<size_t>(md5->bytes % 64);
    md5->bytes += length;
    if (filled != 0) {
        size_t take = 64 - filled < length ? 64 - filled : length;
        memcpy(md5->buffer + filled, p, take);
        p += take;
        length -= take;
        if (filled + take < 64) return;
        transform(md5->state, md5->buffer);
    }
    for (; length >= 64; p += 64, length -= 64) transform(md5->state, p);
    memcpy(md5->buffer, p, length);
}

void md5_finish(md5_state* md5, unsigned char digest[16]) {
    uint64_t bits = md5->bytes * 8;
    static const unsigned char padding[64] = {0x80};
    size_t filled = static_cast<size_t>(md5->bytes % 64);
    md5_append(md5, padding, filled < 56 ? 56 - filled : 120 - filled);
    unsigned char length[8];
    for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(bits >> (8 * i));
    md5_append(md5, length, 8);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) digest[i * 4 + j] = static_cast<unsigned char>(md5->state[i] >> (8 * j));
}

std::string md5_hex(const unsigned char digest[16]) {
    static const char digits[] = "0123456789abcdef";
    std::string text(32, '0');
    for (int i = 0; i < 16; ++i) {
        text[i * 2] = digits[digest[i] >> 4];
        text[i * 2 + 1] = digits[digest[i] & 0x0f];
    }
    return text;
}
