/* The load of the passive checks benchmark: CLIENTS threads share a fixed number
 * of checks against a server on 127.0.0.1, one connection per check as a
 * monitoring server makes them, and every reply is compared byte for byte. */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#define MAX_REQUESTS 1000000
#define MAX_CLIENTS 256
#define MAX_TEXT 1024
#define IO_TIMEOUT_SECONDS 10

enum failure { FAIL_CONNECT, FAIL_SEND, FAIL_RECEIVE, FAIL_REPLY, FAILURE_KINDS };
static const char* const failure_names[FAILURE_KINDS] = {"connect", "send", "receive", "reply"};

static struct sockaddr_in server;
static char request[13 + MAX_TEXT];
static size_t request_length;
static char expected[13 + MAX_TEXT];
static size_t expected_length;

static long total;
static double deadline;
static atomic_long next_request;
static atomic_long failures[FAILURE_KINDS];
static atomic_flag first_failure_told = ATOMIC_FLAG_INIT;
static uint32_t latency_us[MAX_REQUESTS]; /* by request number; written once each */

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static size_t frame(char* out, const char* payload) {
    size_t length = strlen(payload);
    memcpy(out, "KVRD\1", 5);
    for (int i = 0; i < 8; i++) out[5 + i] = (char)((uint64_t)length >> (8 * i));
    memcpy(out + 13, payload, length);
    return 13 + length;
}

static void fail(enum failure kind, const char* what) {
    atomic_fetch_add(&failures[kind], 1);
    if (!atomic_flag_test_and_set(&first_failure_told))
        fprintf(stderr, "kvr_bench_load_client: first failure: %s: %s\n", failure_names[kind], what);
}

/* One check: connect, send the key, read until the server closes. */
static int check_once(void) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fail(FAIL_CONNECT, strerror(errno));
        return -1;
    }
    struct timeval tv = {IO_TIMEOUT_SECONDS, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    int rc = -1;
    if (connect(fd, (const struct sockaddr*)&server, sizeof(server)) != 0) {
        fail(FAIL_CONNECT, strerror(errno));
    } else if (send(fd, request, request_length, MSG_NOSIGNAL) != (ssize_t)request_length) {
        fail(FAIL_SEND, strerror(errno));
    } else {
        char reply[sizeof(expected) + 1];
        size_t length = 0;
        ssize_t n = 0;
        /* Bounded by the buffer: a longer reply is a wrong reply anyway. */
        while (length < sizeof(reply) && (n = recv(fd, reply + length, sizeof(reply) - length, 0)) > 0)
            length += (size_t)n;
        if (n < 0)
            fail(FAIL_RECEIVE, strerror(errno));
        else if (length != expected_length || memcmp(reply, expected, length) != 0)
            fail(FAIL_REPLY, "the reply differs from the expected frame");
        else
            rc = 0;
    }
    close(fd);
    return rc;
}

static void* client(void* unused) {
    (void)unused;
    for (;;) {
        long i = atomic_fetch_add(&next_request, 1);
        if (i >= total) break;
        if (now() > deadline) {
            latency_us[i] = UINT32_MAX; /* never made: sorts with the failures */
            break;
        }
        double start = now();
        int rc = check_once();
        double us = (now() - start) * 1e6;
        latency_us[i] = rc == 0 ? (uint32_t)(us < 4e9 ? us : 4e9) : UINT32_MAX;
    }
    return NULL;
}

static int by_value(const void* a, const void* b) {
    uint32_t x = *(const uint32_t*)a, y = *(const uint32_t*)b;
    return x < y ? -1 : x > y;
}

static long number_arg(const char* text, long low, long high, const char* what) {
    char* end = NULL;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high) {
        fprintf(stderr, "kvr_bench_load_client: %s must be %ld to %ld: %s\n", what, low, high, text);
        exit(2);
    }
    return value;
}

int main(int argc, char** argv) {
    if (argc < 4 || argc > 7) {
        fprintf(stderr,
                "usage: kvr_bench_load_client PORT REQUESTS CLIENTS [KEY [REPLY [SECONDS]]]\n"
                "  checks KEY (agent.ping) on 127.0.0.1:PORT and expects the framed REPLY (1);\n"
                "  no new check starts after SECONDS (300).\n");
        return 2;
    }
    int port = (int)number_arg(argv[1], 1, 65535, "PORT");
    total = number_arg(argv[2], 1, MAX_REQUESTS, "REQUESTS");
    int clients = (int)number_arg(argv[3], 1, MAX_CLIENTS, "CLIENTS");
    const char* key = argc > 4 ? argv[4] : "agent.ping";
    const char* reply = argc > 5 ? argv[5] : "1";
    long seconds = argc > 6 ? number_arg(argv[6], 1, 3600, "SECONDS") : 300;
    if (strlen(key) > MAX_TEXT || strlen(reply) > MAX_TEXT) {
        fprintf(stderr, "kvr_bench_load_client: KEY and REPLY take at most %d bytes\n", MAX_TEXT);
        return 2;
    }
    request_length = frame(request, key);
    expected_length = frame(expected, reply);
    memset(&server, 0, sizeof(server));
    server.sin_family = AF_INET;
    server.sin_port = htons((unsigned short)port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    double start = now();
    deadline = start + (double)seconds;
    pthread_t threads[MAX_CLIENTS];
    int started = 0;
    for (; started < clients; started++)
        if (pthread_create(&threads[started], NULL, client, NULL) != 0) break;
    if (started == 0) {
        fprintf(stderr, "kvr_bench_load_client: pthread_create failed\n");
        return 1;
    }
    for (int i = 0; i < started; i++) pthread_join(threads[i], NULL);
    double elapsed = now() - start;

    /* Every thread takes one number it does not use: at the end or at the deadline. */
    long taken = atomic_load(&next_request);
    long slots = taken < total ? taken : total;
    long issued = taken - started;
    long failed = 0;
    for (int k = 0; k < FAILURE_KINDS; k++) failed += atomic_load(&failures[k]);
    long ok = issued - failed;
    qsort(latency_us, (size_t)slots, sizeof(latency_us[0]), by_value);
    /* Failed checks sort last as UINT32_MAX; the percentiles are of good ones. */
    uint32_t p50 = ok > 0 ? latency_us[(ok - 1) / 2] : 0;
    uint32_t p99 = ok > 0 ? latency_us[(ok - 1) * 99 / 100] : 0;
    uint32_t worst = ok > 0 ? latency_us[ok - 1] : 0;
    printf("clients=%d requests=%ld ok=%ld failed=%ld seconds=%.6f rate=%.1f p50_us=%u p99_us=%u max_us=%u", started,
           issued, ok, failed, elapsed, elapsed > 0 ? (double)ok / elapsed : 0.0, p50, p99, worst);
    for (int k = 0; k < FAILURE_KINDS; k++) printf(" %s_failures=%ld", failure_names[k], atomic_load(&failures[k]));
    printf("\n");
    return failed == 0 && issued == total ? 0 : 1;
}
