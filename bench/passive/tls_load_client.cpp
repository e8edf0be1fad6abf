// The TLS load of the passive checks benchmark: CLIENTS threads share a fixed
// number of checks against 127.0.0.1:PORT, one connection and one handshake
// per check as a monitoring server makes them, each reply compared byte for
// byte. Or, with "hold", CLIENTS connections that finish their handshake and
// then stay open for SECONDS, so that the server's memory per open TLS
// connection can be read.
//
//   kvr_bench_tls_load_client PORT REQUESTS CLIENTS MODE KEY REPLY LIMIT_SECONDS [hold SECONDS]
//
// MODE: plain; psk (TLS 1.3, psk_dhe_ke, X25519 first as openssl does);
// psk_p256 (the same with a P-256 key share); psk_ke (TLS 1.3 without (EC)DHE);
// psk12 (TLS 1.2 PSK); cert (TLS 1.3 with certificates). The PSK comes from
// the environment as KVR_BENCH_PSK_IDENTITY and KVR_BENCH_PSK_HEX, the
// certificates as KVR_BENCH_CA, KVR_BENCH_CERT and KVR_BENCH_KEY.
// Prints "rate=<checks/s> failed=<n>" (hold: "held=<n> failed=<n>").
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <psa/crypto.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

sockaddr_in server{};
std::string request, expected;
std::string mode;
double deadline = 0;
std::atomic<long> next_request{0}, failures{0}, held{0};
long total = 0;

mbedtls_entropy_context entropy;
mbedtls_ctr_drbg_context drbg;
mbedtls_ssl_config conf;
mbedtls_x509_crt ca, cert;
mbedtls_pk_context key;
std::vector<unsigned char> psk;
std::string psk_identity;

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string frame(const std::string& payload) {
    std::string out = "KVRD\x01";
    for (int i = 0; i < 8; i++) out.push_back(static_cast<char>((static_cast<uint64_t>(payload.size()) >> (8 * i)) & 0xff));
    return out + payload;
}

int bio_send(void* ctx, const unsigned char* data, size_t length) {
    ssize_t n = send(*static_cast<int*>(ctx), data, length, MSG_NOSIGNAL);
    return n < 0 ? MBEDTLS_ERR_SSL_INTERNAL_ERROR : static_cast<int>(n);
}

int bio_recv(void* ctx, unsigned char* data, size_t length) {
    ssize_t n = recv(*static_cast<int*>(ctx), data, length, 0);
    return n < 0 ? MBEDTLS_ERR_SSL_INTERNAL_ERROR : static_cast<int>(n);
}

int open_connection() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    int on = 1;
    if (mode != "plain") setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    if (connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof(server)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One check: true when the reply is the expected one.
bool one_check() {
    int fd = open_connection();
    if (fd < 0) return false;
    std::string reply;
    char buffer[4096];
    bool ok = false;
    if (mode == "plain") {
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            for (;;) {
                ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
                if (n <= 0) break;
                reply.append(buffer, static_cast<size_t>(n));
            }
            ok = reply == expected;
        }
    } else {
        mbedtls_ssl_context ssl;
        mbedtls_ssl_init(&ssl);
        if (mbedtls_ssl_setup(&ssl, &conf) == 0) {
            mbedtls_ssl_set_hostname(&ssl, nullptr);
            mbedtls_ssl_set_bio(&ssl, &fd, bio_send, bio_recv, nullptr);
            if (mbedtls_ssl_handshake(&ssl) == 0 &&
                mbedtls_ssl_write(&ssl, reinterpret_cast<const unsigned char*>(request.data()), request.size()) ==
                    static_cast<int>(request.size())) {
                for (;;) {
                    int n = mbedtls_ssl_read(&ssl, reinterpret_cast<unsigned char*>(buffer), sizeof(buffer));
                    if (n <= 0) break;
                    reply.append(buffer, static_cast<size_t>(n));
                }
                ok = reply == expected;
            }
        }
        mbedtls_ssl_free(&ssl);
    }
    close(fd);
    return ok;
}

void worker() {
    for (;;) {
        long i = next_request.fetch_add(1);
        if (i >= total || now() > deadline) return;
        if (!one_check()) failures++;
    }
}

// A connection that finishes its handshake (or connects, in plain text) and
// stays open until `until`.
void holder(double until) {
    int fd = open_connection();
    if (fd < 0) {
        failures++;
        return;
    }
    mbedtls_ssl_context ssl;
    mbedtls_ssl_init(&ssl);
    bool up = mode == "plain";
    if (!up && mbedtls_ssl_setup(&ssl, &conf) == 0) {
        mbedtls_ssl_set_hostname(&ssl, nullptr);
        mbedtls_ssl_set_bio(&ssl, &fd, bio_send, bio_recv, nullptr);
        up = mbedtls_ssl_handshake(&ssl) == 0;
    }
    if (up) {
        held++;
        while (now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } else {
        failures++;
    }
    mbedtls_ssl_free(&ssl);
    close(fd);
}

const char* env(const char* name) {
    const char* value = getenv(name);
    if (value == nullptr || *value == '\0') {
        fprintf(stderr, "tls_load_client: %s is not set\n", name);
        exit(2);
    }
    return value;
}

void set_up_tls() {
    psa_crypto_init();
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0);
    mbedtls_ssl_config_init(&conf);
    mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
    mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg);
    bool tls12 = mode == "psk12";
    mbedtls_ssl_conf_min_tls_version(&conf, tls12 ? MBEDTLS_SSL_VERSION_TLS1_2 : MBEDTLS_SSL_VERSION_TLS1_3);
    mbedtls_ssl_conf_max_tls_version(&conf, tls12 ? MBEDTLS_SSL_VERSION_TLS1_2 : MBEDTLS_SSL_VERSION_TLS1_3);
    if (mode == "cert") {
        mbedtls_x509_crt_init(&ca);
        mbedtls_x509_crt_init(&cert);
        mbedtls_pk_init(&key);
        if (mbedtls_x509_crt_parse_file(&ca, env("KVR_BENCH_CA")) != 0 ||
            mbedtls_x509_crt_parse_file(&cert, env("KVR_BENCH_CERT")) != 0 ||
            mbedtls_pk_parse_keyfile(&key, env("KVR_BENCH_KEY"), nullptr, mbedtls_ctr_drbg_random, &drbg) != 0) {
            fprintf(stderr, "tls_load_client: cannot load the certificates\n");
            exit(2);
        }
        mbedtls_ssl_conf_ca_chain(&conf, &ca, nullptr);
        mbedtls_ssl_conf_own_cert(&conf, &cert, &key);
        mbedtls_ssl_conf_authmode(&conf, MBEDTLS_SSL_VERIFY_REQUIRED);
        mbedtls_ssl_conf_tls13_key_exchange_modes(&conf, MBEDTLS_SSL_TLS1_3_KEY_EXCHANGE_MODE_EPHEMERAL);
        return;
    }
    psk_identity = env("KVR_BENCH_PSK_IDENTITY");
    std::string hex = env("KVR_BENCH_PSK_HEX");
    for (size_t i = 0; i + 1 < hex.size(); i += 2) psk.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    mbedtls_ssl_conf_psk(&conf, psk.data(), psk.size(), reinterpret_cast<const unsigned char*>(psk_identity.data()),
                         psk_identity.size());
    mbedtls_ssl_conf_authmode(&conf, MBEDTLS_SSL_VERIFY_NONE);
    mbedtls_ssl_conf_tls13_key_exchange_modes(
        &conf, mode == "psk_ke" ? MBEDTLS_SSL_TLS1_3_KEY_EXCHANGE_MODE_PSK : MBEDTLS_SSL_TLS1_3_KEY_EXCHANGE_MODE_PSK_EPHEMERAL);
    if (mode == "psk_p256") {
        static const uint16_t groups[] = {MBEDTLS_SSL_IANA_TLS_GROUP_SECP256R1, MBEDTLS_SSL_IANA_TLS_GROUP_NONE};
        mbedtls_ssl_conf_groups(&conf, groups);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8 && argc != 10) {
        fprintf(stderr, "usage: %s PORT REQUESTS CLIENTS MODE KEY REPLY LIMIT_SECONDS [hold SECONDS]\n", argv[0]);
        return 2;
    }
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(atoi(argv[1])));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    total = atol(argv[2]);
    int clients = atoi(argv[3]);
    mode = argv[4];
    request = frame(argv[5]);
    expected = frame(argv[6]);
    double limit = atof(argv[7]);
    if (total < 1 || total > 1000000 || clients < 1 || clients > 256 || limit <= 0 || limit > 600) {
        fprintf(stderr, "tls_load_client: REQUESTS 1..1000000, CLIENTS 1..256, LIMIT_SECONDS up to 600\n");
        return 2;
    }
    if (mode != "plain") set_up_tls();
    deadline = now() + limit;
    std::vector<std::thread> threads;
    if (argc == 10) {
        double until = now() + std::min(atof(argv[9]), limit);
        for (int i = 0; i < clients; i++) threads.emplace_back(holder, until);
        for (std::thread& t : threads) t.join();
        printf("held=%ld failed=%ld\n", held.load(), failures.load());
        return 0;
    }
    double start = now();
    for (int i = 0; i < clients; i++) threads.emplace_back(worker);
    for (std::thread& t : threads) t.join();
    double took = now() - start;
    long done = std::min(next_request.load(), total);
    printf("rate=%.1f failed=%ld\n", static_cast<double>(done - failures.load()) / took, failures.load());
    return 0;
}
