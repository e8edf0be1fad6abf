/* The agent's changes to mbedTLS's default configuration. */

/* Listener and active checks threads make handshakes at the same time: the
 * PSA key store and the shared random generator need the library's locks. */
#define MBEDTLS_THREADING_C
#define MBEDTLS_THREADING_PTHREAD

/* No renegotiation is offered or accepted. */
#undef MBEDTLS_SSL_RENEGOTIATION


/* X25519 through the library's formally verified 64-bit code (HACL*) rather
 * than the generic Montgomery ladder over its bignums: several times cheaper
 * for every (EC)DHE handshake, TLS 1.3 psk_dhe_ke included. */
#define MBEDTLS_ECDH_VARIANT_EVEREST_ENABLED

/* SHA-256's compression with the processor's SHA extensions where it has
 * them (src/libs/kvrtls/mbedtls_accel/kvr_sha256.c, portable code otherwise):
 * the TLS 1.3 key schedule hashes a lot for every handshake. */
#define MBEDTLS_SHA256_PROCESS_ALT
