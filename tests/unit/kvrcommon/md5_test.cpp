#include "kvrcommon/md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

std::string digest_of(const void* data, size_t length) {
    md5_state md5;
    md5_init(&md5);
    md5_append(&md5, data, length);
    unsigned char digest[16];
    md5_finish(&md5, digest);
    return md5_hex(digest);
}

TEST(Md5, TestSuiteOfTheStandard) {
    const struct {
        const char* text;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.digest, digest_of(c.text, strlen(c.text))) << c.text;
}

TEST(Md5, PiecesOfAnySizeGiveTheDigestOfTheWhole) {
    // Lengths around the 56- and 64-byte block edges, fed in pieces of every size.
    std::mt19937 random(7);
    std::vector<unsigned char> data(70000);
    for (unsigned char& b : data) b = static_cast<unsigned char>(random());
    for (size_t length : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 70000u}) {
        std::string whole = digest_of(data.data(), length);
        for (size_t piece : {1u, 7u, 63u, 64u, 65u, 4096u}) {
            md5_state md5;
            md5_init(&md5);
            for (size_t at = 0; at < length; at += piece) md5_append(&md5, data.data() + at, std::min(piece, length - at));
            unsigned char digest[16];
            md5_finish(&md5, digest);
            EXPECT_EQ(whole, md5_hex(digest)) << length << " in pieces of " << piece;
        }
    }
}

}  // namespace
