// The checksum of the POSIX cksum utility: CRC-32 with the polynomial 0x04C11DB7,
// most significant bit first, starting from 0, over the data and then over its
// length (least significant byte first, as many bytes as the length needs), then
// complemented. Incremental, so that large files are summed as they are read.
#pragma once

#include <cstddef>
#include <cstdint>

struct cksum_state {
    uint32_t crc = 0;
    uint64_t length = 0;  // bytes summed so far
};

void cksum_append(cksum_state* state, const void* data, size_t size);
uint32_t cksum_finish(const cksum_state* state);

// The register (no length, not complemented) after `data`, from `crc`: with the
// table eight bytes at a time, and, where the processor multiplies without
// carries (x86-64 PCLMULQDQ) and there are at least 128 bytes, by folding; false
// when the fast path does not apply. cksum_append takes the fast path when it can.
uint32_t cksum_crc_table(uint32_t crc, const void* data, size_t size);
bool cksum_crc_fast(uint32_t* crc, const void* data, size_t size);

// The 256-entry table of the polynomial (entry i: the CRC of the byte i).
const uint32_t* cksum_byte_table();
