/* The agent's changes to mbedTLS's default configuration. */

/* Listener and active checks threads make handshakes at the same time: the
 * PSA key store and the shared random generator need the library's locks. */
#define MBEDTLS_THREADING_C
#define MBEDTLS_THREADING_PTHREAD

/* No renegotiation is offered or accepted. */
#undef MBEDTLS_SSL_RENEGOTIATION

