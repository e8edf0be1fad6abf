/* A transparent PSA driver for X25519 (RFC 7748), on the formally verified
 * HACL* Curve25519 that mbedTLS ships for its Everest variant.
 *
 * TLS 1.3 makes its ephemeral key with psa_generate_key and the shared secret
 * with psa_raw_key_agreement; PSA's built-in path for Montgomery curves runs
 * the generic bignum ladder, about ten times slower than HACL*. The build
 * hooks these entry points into mbedTLS's driver dispatch ahead of the
 * built-in code, which stays the fallback: every entry point answers
 * PSA_ERROR_NOT_SUPPORTED for any key but an X25519 key pair. */
#ifndef KVR_PSA_X25519_H
#define KVR_PSA_X25519_H

#include "psa/crypto.h"

#ifndef PSA_CRYPTO_ACCELERATOR_DRIVER_PRESENT
#define PSA_CRYPTO_ACCELERATOR_DRIVER_PRESENT
#endif

#ifdef __cplusplus
extern "C" {
#endif

psa_status_t kvr_x25519_transparent_generate_key(const psa_key_attributes_t *attributes,
                                                 uint8_t *key_buffer, size_t key_buffer_size,
                                                 size_t *key_buffer_length);

psa_status_t kvr_x25519_transparent_export_public_key(const psa_key_attributes_t *attributes,
                                                      const uint8_t *key_buffer,
                                                      size_t key_buffer_size, uint8_t *data,
                                                      size_t data_size, size_t *data_length);

psa_status_t kvr_x25519_transparent_key_agreement(const psa_key_attributes_t *attributes,
                                                  const uint8_t *key_buffer, size_t key_buffer_size,
                                                  psa_algorithm_t alg, const uint8_t *peer_key,
                                                  size_t peer_key_length, uint8_t *shared_secret,
                                                  size_t shared_secret_size,
                                                  size_t *shared_secret_length);

#ifdef __cplusplus
}
#endif

#endif
