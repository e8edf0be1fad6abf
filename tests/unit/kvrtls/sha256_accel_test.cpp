// SHA-256 as mbedTLS computes it with our compression function: the FIPS
// 180-4 examples through the library, and the processor's SHA extensions
// against the portable code, block by block.
#include <gtest/gtest.h>

#include <mbedtls/sha256.h>
#include <psa/crypto.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "mbedtls_accel/kvr_sha256.h"

namespace {

std::string to_hex(const std::uint8_t* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

struct example {
    std::string message;
    bool is224;
    const char* digest;
};

std::vector<example> examples() {
    return {
        {"", false, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", false, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", false,
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu", false,
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), false, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {"abc", true, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    };
}

TEST(sha256, examples_through_the_library) {
    for (const example& e : examples()) {
        const auto* data = reinterpret_cast<const unsigned char*>(e.message.data());
        unsigned char digest[32];
        ASSERT_EQ(mbedtls_sha256(data, e.message.size(), digest, e.is224), 0);
        EXPECT_EQ(to_hex(digest, e.is224 ? 28 : 32), e.digest) << e.message.substr(0, 20);

        // The same fed in uneven pieces, so that the block buffer and the
        // many-blocks path both run.
        mbedtls_sha256_context ctx;
        mbedtls_sha256_init(&ctx);
        ASSERT_EQ(mbedtls_sha256_starts(&ctx, e.is224), 0);
        for (size_t at = 0, piece = 1; at < e.message.size(); at += piece, piece = piece * 3 % 197 + 1) {
            ASSERT_EQ(mbedtls_sha256_update(&ctx, data + at, std::min(piece, e.message.size() - at)), 0);
        }
        ASSERT_EQ(mbedtls_sha256_finish(&ctx, digest), 0);
        mbedtls_sha256_free(&ctx);
        EXPECT_EQ(to_hex(digest, e.is224 ? 28 : 32), e.digest) << e.message.substr(0, 20);

        if (!e.is224) {
            ASSERT_EQ(psa_crypto_init(), PSA_SUCCESS);
            size_t length = 0;
            ASSERT_EQ(psa_hash_compute(PSA_ALG_SHA_256, data, e.message.size(), digest, sizeof digest, &length), PSA_SUCCESS);
            EXPECT_EQ(to_hex(digest, length), e.digest) << e.message.substr(0, 20);
        }
    }
}

const std::uint32_t initial_state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

std::string state_hex(const std::uint32_t state[8]) {
    std::uint8_t out[32];
    for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(state[i] >> (24 - 8 * j));
    }
    return to_hex(out, sizeof out);
}

// "abc" padded by hand into its single block: each compression alone.
TEST(sha256, one_block_by_each_compression) {
    std::uint8_t block[64] = {'a', 'b', 'c', 0x80};
    block[63] = 24;  // the message's length in bits
    std::uint32_t state[8];
    std::memcpy(state, initial_state, sizeof state);
    kvr_sha256_blocks_portable(state, block, 1);
    EXPECT_EQ(state_hex(state), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    std::memcpy(state, initial_state, sizeof state);
    if (!kvr_sha256_blocks_accelerated(state, block, 1)) GTEST_SKIP() << "this processor has no SHA extensions";
    EXPECT_EQ(state_hex(state), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The two compressions agree on runs of 1 to 9 blocks of varied bytes, from
// varied states (each run starts from the state the run before left).
TEST(sha256, extensions_match_portable_code) {
    std::vector<std::uint8_t> data(10 * 64);
    std::uint32_t x = 0x9e3779b9;
    for (auto& b : data) {
        x = x * 1664525 + 1013904223;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    data[5] = 0;
    data[70] = 0xff;
    std::uint32_t portable[8], accelerated[8];
    std::memcpy(portable, initial_state, sizeof portable);
    for (size_t blocks = 1; blocks <= 9; ++blocks) {
        std::memcpy(accelerated, portable, sizeof accelerated);
        if (!kvr_sha256_blocks_accelerated(accelerated, data.data() + (blocks - 1) * 7, blocks))
            GTEST_SKIP() << "this processor has no SHA extensions";
        kvr_sha256_blocks_portable(portable, data.data() + (blocks - 1) * 7, blocks);
        EXPECT_EQ(state_hex(accelerated), state_hex(portable)) << blocks << " blocks";
    }
}

}  // namespace
