// The passive side's first-byte split and the framed read inside TLS, over a
// socket pair. The first input byte picks the way:
//   raw: the stream goes to the agent's side as it stands, so the split sees
//        any first byte and TLS meets any handshake bytes;
//   tls: a real mbedTLS client makes a PSK handshake with the agent's side and
//        sends the stream as application data in segments of the input's
//        choosing; a framed message must then read exactly as it reads in
//        plain text.
// Input: FuzzedDataProvider layout; flags and segment sizes from the end.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_stream.h"
#include "kvrcomms/comms.h"
#include "kvrlog/log.h"
#include "kvrtls/tls.h"

namespace {

constexpr size_t max_stream = 65536;
const char identity[] = "fuzz";
const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

mbedtls_entropy_context entropy;
mbedtls_ctr_drbg_context drbg;
mbedtls_ssl_config client_conf;

int client_send(void* context, const unsigned char* data, size_t length) {
    int fd = *static_cast<int*>(context);
    ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
    return n < 0 ? MBEDTLS_ERR_SSL_INTERNAL_ERROR : static_cast<int>(n);
}

int client_recv(void* context, unsigned char* data, size_t length) {
    int fd = *static_cast<int*>(context);
    ssize_t n = recv(fd, data, length, 0);
    return n < 0 ? MBEDTLS_ERR_SSL_INTERNAL_ERROR : static_cast<int>(n);
}

// The peer: handshake, the stream in its segments, close_notify. Its socket
// blocks with a time limit, so it ends when the agent's side goes away.
void run_client(int fd, const std::string& stream, const std::vector<size_t>& segments) {
    mbedtls_ssl_context ssl;
    mbedtls_ssl_init(&ssl);
    if (mbedtls_ssl_setup(&ssl, &client_conf) == 0) {
        mbedtls_ssl_set_bio(&ssl, &fd, client_send, client_recv, nullptr);
        if (mbedtls_ssl_handshake(&ssl) == 0) {
            size_t at = 0;
            for (size_t segment : segments) {
                size_t done = 0;
                while (done < segment) {
                    int n = mbedtls_ssl_write(&ssl, reinterpret_cast<const unsigned char*>(stream.data() + at + done),
                                              segment - done);
                    if (n <= 0) goto out;
                    done += static_cast<size_t>(n);
                }
                at += segment;
            }
            mbedtls_ssl_close_notify(&ssl);
        }
    }
out:
    shutdown(fd, SHUT_WR);
    mbedtls_ssl_free(&ssl);
}

void set_limits(int fd) {
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
}

// The whole stream into the peer's end of the pair, then its end of stream.
void send_and_close(int fd, const std::string& stream) {
    int size = 4 * static_cast<int>(max_stream);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    for (size_t sent = 0; sent < stream.size();) {
        ssize_t n = write(fd, stream.data() + sent, stream.size() - sent);
        FUZZ_CHECK(n > 0, "write to the socket pair");
        sent += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
}

struct reading {
    int64_t rc;
    std::string payload;
};

// kvr_tcp_recv of the same stream in plain text, all of it sent at once.
reading plain_reading(const std::string& stream) {
    int pair[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0, "socketpair");
    send_and_close(pair[1], stream);
    kvr_socket s;
    s.socket = pair[0];
    reading r{kvr_tcp_recv(&s, 0, 5), ""};
    if (r.rc >= 0) r.payload.assign(s.buffer, s.received_length);
    kvr_tcp_close(&s);
    close(pair[1]);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log_open(LOG_TYPE_CONSOLE, LOG_LEVEL_EMPTY, nullptr, 0, nullptr);
    char path[] = "/tmp/kvr_tls_fuzz_XXXXXX";
    int fd = mkstemp(path);
    FUZZ_CHECK(fd >= 0, "mkstemp");
    std::string hex;
    for (unsigned char b : key) {
        char two[3];
        snprintf(two, sizeof(two), "%02x", b);
        hex += two;
    }
    FUZZ_CHECK(write(fd, hex.data(), hex.size()) == static_cast<ssize_t>(hex.size()), "write the key file");
    close(fd);
    tls_settings settings;
    settings.accept = "unencrypted,psk";
    settings.psk_identity = identity;
    settings.psk_file = path;
    std::string error;
    std::vector<std::string> warnings;
    FUZZ_CHECK(tls_init(settings, &error, &warnings) == 0, "tls_init: %s", error.c_str());
    unlink(path);

    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    FUZZ_CHECK(mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) == 0, "seed");
    mbedtls_ssl_config_init(&client_conf);
    mbedtls_ssl_config_defaults(&client_conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                MBEDTLS_SSL_PRESET_DEFAULT);
    mbedtls_ssl_conf_rng(&client_conf, mbedtls_ctr_drbg_random, &drbg);
    mbedtls_ssl_conf_authmode(&client_conf, MBEDTLS_SSL_VERIFY_NONE);
    // psk_ke alone: no key agreement per input, so the time goes to the reads.
    mbedtls_ssl_conf_tls13_key_exchange_modes(&client_conf, MBEDTLS_SSL_TLS1_3_KEY_EXCHANGE_MODE_PSK);
    mbedtls_ssl_conf_min_tls_version(&client_conf, MBEDTLS_SSL_VERSION_TLS1_3);
    FUZZ_CHECK(mbedtls_ssl_conf_psk(&client_conf, key, sizeof(key), reinterpret_cast<const unsigned char*>(identity),
                                    sizeof(identity) - 1) == 0,
               "client PSK");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider provider(data, size);
    const bool through_tls = provider.ConsumeBool();
    std::string stream;
    std::vector<size_t> segments;
    consume_segments(provider, max_stream, &stream, &segments);

    int pair[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0, "socketpair");
    // The agent's sockets never block; the transport waits.
    fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK);
    set_limits(pair[1]);
    std::thread peer;
    if (through_tls) {
        peer = std::thread(run_client, pair[1], stream, segments);
    } else {
        send_and_close(pair[1], stream);
    }

    kvr_socket s;
    s.socket = pair[0];
    const int split = tls_accept_connection(&s, 5);
    if (!through_tls) {
        const bool handshake_first = !stream.empty() && static_cast<unsigned char>(stream[0]) == 0x16;
        // Plain text is served as it is; a handshake only once it succeeded.
        if (!handshake_first) FUZZ_CHECK(split == 0 && !s.layer, "plain text not served as plain text");
        if (handshake_first) FUZZ_CHECK(split != 0 || s.layer, "a handshake record served as plain text");
    } else {
        FUZZ_CHECK(split == 0 && s.layer, "the PSK handshake failed");
    }
    int64_t rc = -1;
    std::string payload;
    if (split == 0) {
        rc = kvr_tcp_recv(&s, 0, 5);
        if (rc >= 0) payload.assign(s.buffer, s.received_length);
    }
    kvr_tcp_close(&s);  // ends a peer still writing
    if (peer.joinable()) peer.join();
    close(pair[1]);

    static const char header[] = {'K', 'V', 'R', 'D', 1};
    const bool framed = stream.size() >= 13 && memcmp(stream.data(), header, 5) == 0;
    // Where a frame is recognised by its first read, and where NUL bytes cut
    // chunks, the sizes of the reads matter: those streams are not compared.
    const bool comparable = framed && segments.front() >= 5 && memchr(stream.data(), '\0', stream.size()) == nullptr;
    if (through_tls && comparable) {
        const reading plain = plain_reading(stream);
        FUZZ_CHECK(plain.rc == rc, "framed read inside TLS gave %lld, in plain text %lld",
                   static_cast<long long>(rc), static_cast<long long>(plain.rc));
        FUZZ_CHECK(plain.payload == payload, "framed payload inside TLS differs from plain text");
    }
    return 0;
}
