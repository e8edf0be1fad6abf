/* SHA-256's compression function for mbedTLS (MBEDTLS_SHA256_PROCESS_ALT),
 * with the processor's SHA extensions where it has them. mbedTLS accelerates
 * SHA-256 only on Armv8; on x86-64 its portable code was a tenth of a TLS 1.3
 * handshake's CPU, spent in the key schedule's many HMACs. */
#ifndef KVR_SHA256_H
#define KVR_SHA256_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Both fold whole 64-byte blocks into state (FIPS 180-4, section 6.2). */
void kvr_sha256_blocks_portable(uint32_t state[8], const uint8_t *data, size_t blocks);

/* Returns 0, touching nothing, where the processor has no SHA extensions. */
int kvr_sha256_blocks_accelerated(uint32_t state[8], const uint8_t *data, size_t blocks);

#ifdef __cplusplus
}
#endif

#endif
