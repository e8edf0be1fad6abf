/* X25519 for PSA through HACL*'s Curve25519; see kvr_psa_x25519.h. Built into
 * mbedTLS's crypto library, next to the dispatch code that calls it. */
#include "common.h"

#include "kvr_psa_x25519.h"

#include <string.h>

#include "mbedtls/platform_util.h"

#if !defined(MBEDTLS_ECDH_VARIANT_EVEREST_ENABLED)
#error "the X25519 driver needs HACL*'s Curve25519, built with MBEDTLS_ECDH_VARIANT_EVEREST_ENABLED"
#endif

/* HACL*'s entry point (3rdparty/everest); it clamps the scalar itself and
 * ignores the top bit of the u-coordinate, as RFC 7748 asks. It only reads
 * its second and third arguments. */
void Hacl_Curve25519_crypto_scalarmult(uint8_t *mypublic, uint8_t *secret, uint8_t *basepoint);

enum { X25519_BYTES = 32, X25519_BITS = 255 };

static int is_x25519_pair(const psa_key_attributes_t *attributes)
{
    return psa_get_key_type(attributes) == PSA_KEY_TYPE_ECC_KEY_PAIR(PSA_ECC_FAMILY_MONTGOMERY) &&
           psa_get_key_bits(attributes) == X25519_BITS;
}

static void scalarmult(uint8_t out[X25519_BYTES], const uint8_t scalar[X25519_BYTES],
                       const uint8_t u[X25519_BYTES])
{
    Hacl_Curve25519_crypto_scalarmult(out, (uint8_t *) scalar, (uint8_t *) u);
}

psa_status_t kvr_x25519_transparent_generate_key(const psa_key_attributes_t *attributes,
                                                 uint8_t *key_buffer, size_t key_buffer_size,
                                                 size_t *key_buffer_length)
{
    if (!is_x25519_pair(attributes)) {
        return PSA_ERROR_NOT_SUPPORTED;
    }
    if (key_buffer_size < X25519_BYTES) {
        return PSA_ERROR_BUFFER_TOO_SMALL;
    }
    psa_status_t status = psa_generate_random(key_buffer, X25519_BYTES);
    if (status != PSA_SUCCESS) {
        mbedtls_platform_zeroize(key_buffer, X25519_BYTES);
        return status;
    }
    /* Stored clamped, as the built-in generator and importer store it, so
     * that an exported private key is the same whichever path made it. */
    key_buffer[0] &= 248;
    key_buffer[31] &= 127;
    key_buffer[31] |= 64;
    *key_buffer_length = X25519_BYTES;
    return PSA_SUCCESS;
}

psa_status_t kvr_x25519_transparent_export_public_key(const psa_key_attributes_t *attributes,
                                                      const uint8_t *key_buffer,
                                                      size_t key_buffer_size, uint8_t *data,
                                                      size_t data_size, size_t *data_length)
{
    static const uint8_t base_point[X25519_BYTES] = { 9 };
    if (!is_x25519_pair(attributes)) {
        return PSA_ERROR_NOT_SUPPORTED; /* a public key is only copied: the built-in code does it */
    }
    if (key_buffer_size != X25519_BYTES) {
        return PSA_ERROR_INVALID_ARGUMENT;
    }
    if (data_size < X25519_BYTES) {
        return PSA_ERROR_BUFFER_TOO_SMALL;
    }
    scalarmult(data, key_buffer, base_point);
    *data_length = X25519_BYTES;
    return PSA_SUCCESS;
}

psa_status_t kvr_x25519_transparent_key_agreement(const psa_key_attributes_t *attributes,
                                                  const uint8_t *key_buffer, size_t key_buffer_size,
                                                  psa_algorithm_t alg, const uint8_t *peer_key,
                                                  size_t peer_key_length, uint8_t *shared_secret,
                                                  size_t shared_secret_size,
                                                  size_t *shared_secret_length)
{
    if (!is_x25519_pair(attributes) || alg != PSA_ALG_ECDH) {
        return PSA_ERROR_NOT_SUPPORTED;
    }
    if (key_buffer_size != X25519_BYTES || peer_key_length != X25519_BYTES) {
        return PSA_ERROR_INVALID_ARGUMENT;
    }
    if (shared_secret_size < X25519_BYTES) {
        return PSA_ERROR_BUFFER_TOO_SMALL;
    }
    uint8_t secret[X25519_BYTES];
    scalarmult(secret, key_buffer, peer_key);
    /* An all-zero secret means a peer point of small order (RFC 7748,
     * section 6.1): refused, as the built-in code refuses those points. The
     * test runs over every byte, so its time does not depend on the secret. */
    uint8_t any = 0;
    for (size_t i = 0; i < X25519_BYTES; i++) {
        any |= secret[i];
    }
    psa_status_t status = PSA_ERROR_INVALID_ARGUMENT;
    if (any != 0) {
        memcpy(shared_secret, secret, X25519_BYTES);
        *shared_secret_length = X25519_BYTES;
        status = PSA_SUCCESS;
    }
    mbedtls_platform_zeroize(secret, sizeof secret);
    return status;
}
