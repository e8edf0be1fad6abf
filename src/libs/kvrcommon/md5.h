// MD5 message digest (RFC 1321), for the file items and the identity of log
// files: incremental, so that large files are hashed as they are read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct md5_state {
    uint32_t state[4];
    uint64_t bytes;            // message length so far
    unsigned char buffer[64];  // the block being filled
};

void md5_init(md5_state* md5);
void md5_append(md5_state* md5, const void* data, size_t length);
void md5_finish(md5_state* md5, unsigned char digest[16]);

// The 32 lower-case hexadecimal digits of a digest.
std::string md5_hex(const unsigned char digest[16]);
