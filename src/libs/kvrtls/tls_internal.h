// What the TLS library's files share: the loaded state, the file helpers of
// each platform and the name formatting.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crl.h>
#include <mbedtls/x509_crt.h>

// Storage for what may hold a key: wiped before it goes back to the heap,
// also when a vector grows and leaves its old buffer behind.
template <typename T>
struct wiping_allocator {
    using value_type = T;
    wiping_allocator() = default;
    template <typename U>
    wiping_allocator(const wiping_allocator<U>&) {}
    T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, size_t n) {
        mbedtls_platform_zeroize(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <typename U>
    bool operator==(const wiping_allocator<U>&) const { return true; }
};
using secret_bytes = std::vector<unsigned char, wiping_allocator<unsigned char>>;

// A read buffer on the stack, wiped when it goes out of scope.
struct wiped_chunk {
    unsigned char bytes[4096];
    wiped_chunk() = default;
    wiped_chunk(const wiped_chunk&) = delete;
    wiped_chunk& operator=(const wiped_chunk&) = delete;
    ~wiped_chunk() { mbedtls_platform_zeroize(bytes, sizeof(bytes)); }
};

// Everything tls_init loads; written by the main thread before any worker
// runs, read-only while connections use it (mbedTLS locks its generator).
struct tls_state {
    bool ready = false;
    int connect = 1;  // TLS_UNENCRYPTED
    int accept = 1;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_x509_crt ca;
    mbedtls_x509_crl crl;
    bool have_crl = false;
    mbedtls_x509_crt own_cert;
    mbedtls_pk_context own_key;
    bool have_own_cert = false;
    std::vector<unsigned char> psk;
    std::string psk_identity;
    std::string issuer;   // RFC 4514 texts the peer certificate must carry, when set
    std::string subject;
    std::vector<int> server_suites, client_suites;  // zero-terminated
    mbedtls_ssl_config server;
    mbedtls_ssl_config client;
    bool have_server = false, have_client = false;
};

tls_state& tls_loaded();

// The passive side's PSK callback: the configured key for the configured
// identity; any other identity fails the handshake with its reason kept.
int tls_psk_lookup(void*, mbedtls_ssl_context* ssl, const unsigned char* identity, size_t length);

// The file's bytes, 0 or -1 with the system's reason. Paths are UTF-8.
// The read buffer is wiped as well: a key file's text is left nowhere.
int tls_read_file(const std::string& path, secret_bytes* bytes, std::string* error);
// True when users other than the owner may read the file (where the system
// tells it by mode bits).
bool tls_file_readable_by_others(const std::string& path);

// A distinguished name as RFC 4514 writes it: the most specific part first,
// "," between parts, "+" inside a multi-valued part, special characters escaped.
std::string tls_name_text(const mbedtls_x509_name* name);
// mbedTLS's text of an error code, with the code.
std::string tls_error_text(int code);
