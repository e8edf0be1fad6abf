/* The baseline of the passive checks benchmark: the least a server can do per
 * check on this machine. It accepts on loopback, reads one request, writes the
 * framed reply "1" that agent.ping gives, and closes, with nothing in between. */
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#define MAX_THREADS 64

/* "KVRD", version 1, length 1 little-endian, payload "1". */
static const char reply[] = {'K', 'V', 'R', 'D', 1, 1, 0, 0, 0, 0, 0, 0, 0, '1'};

static int listen_fd = -1;
static atomic_long served;
static atomic_int stopping;
static long max_connections;

static void* serve(void* unused) {
    (void)unused;
    char request[2048];
    /* Bounded by the connection count; the driver's SIGTERM or the alarm ends
     * it sooner. */
    while (atomic_fetch_add(&served, 1) < max_connections) {
        int fd = accept4(listen_fd, NULL, NULL, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (atomic_load(&stopping)) break; /* the listening socket was shut down */
            perror("accept4");
            exit(1);
        }
        if (recv(fd, request, sizeof(request), 0) > 0) {
            ssize_t n = send(fd, reply, sizeof(reply), MSG_NOSIGNAL);
            (void)n; /* a peer that went away costs the same */
        }
        close(fd);
    }
    return NULL;
}

static long number_arg(const char* text, long low, long high, const char* what) {
    char* end = NULL;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high) {
        fprintf(stderr, "kvr_bench_minimal_server: %s must be %ld to %ld: %s\n", what, low, high, text);
        exit(2);
    }
    return value;
}

int main(int argc, char** argv) {
    if (argc < 2 || argc > 5) {
        fprintf(stderr,
                "usage: kvr_bench_minimal_server PORT [THREADS [MAX_CONNECTIONS [SECONDS]]]\n"
                "  PORT 0 picks a free port; the port is printed as \"port N\".\n");
        return 2;
    }
    int port = (int)number_arg(argv[1], 0, 65535, "PORT");
    int threads = argc > 2 ? (int)number_arg(argv[2], 1, MAX_THREADS, "THREADS") : 1;
    max_connections = argc > 3 ? number_arg(argv[3], 1, 100000000, "MAX_CONNECTIONS") : 10000000;
    unsigned seconds = argc > 4 ? (unsigned)number_arg(argv[4], 1, 86400, "SECONDS") : 3600;
    /* Whatever happens to the driver, this process does not outlive the limit. */
    alarm(seconds);

    listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0) {
        perror("socket");
        return 1;
    }
    int on = 1;
    setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons((unsigned short)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_fd, (struct sockaddr*)&address, sizeof(address)) != 0 || listen(listen_fd, SOMAXCONN) != 0) {
        perror("bind/listen");
        return 1;
    }
    socklen_t length = sizeof(address);
    if (getsockname(listen_fd, (struct sockaddr*)&address, &length) != 0) {
        perror("getsockname");
        return 1;
    }
    printf("port %d\n", ntohs(address.sin_port));
    fflush(stdout);

    pthread_t workers[MAX_THREADS];
    for (int i = 1; i < threads; i++) {
        if (pthread_create(&workers[i], NULL, serve, NULL) != 0) {
            fprintf(stderr, "kvr_bench_minimal_server: pthread_create failed\n");
            return 1;
        }
    }
    serve(NULL);
    /* Wakes the workers still waiting in accept once the count is used up. */
    atomic_store(&stopping, 1);
    shutdown(listen_fd, SHUT_RDWR);
    for (int i = 1; i < threads; i++) pthread_join(workers[i], NULL);
    close(listen_fd);
    return 0;
}
