/* The baseline of the passive checks benchmark under Wine: the least a Winsock
 * server can do per check. It accepts on loopback, reads one request, writes
 * the framed reply "1" that agent.ping gives, and closes, with the same
 * threads as the agent's listeners and nothing in between.
 *
 * Arguments: port (0 picks one), threads, connections to serve, seconds
 * until it ends by itself. It prints "port N" once it listens. */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#define MAX_THREADS 64

/* "KVRD", version 1, length 1 little-endian, payload "1". */
static const char reply[] = {'K', 'V', 'R', 'D', 1, 1, 0, 0, 0, 0, 0, 0, 0, '1'};

static SOCKET listen_socket = INVALID_SOCKET;
static volatile LONG served = 0;
static LONG max_connections = 0;

static DWORD WINAPI serve(LPVOID unused) {
    (void)unused;
    char request[2048];
    while (InterlockedIncrement(&served) <= max_connections) {
        SOCKET s = accept(listen_socket, NULL, NULL);
        if (s == INVALID_SOCKET) {
            int error = WSAGetLastError();
            if (error == WSAECONNRESET || error == WSAEINTR) continue;
            if (error == WSAEWOULDBLOCK) {
                /* Wine's accept in several threads at once sometimes finds the
                 * connection taken: wait for the next one and try again. */
                InterlockedDecrement(&served);
                fd_set readable;
                FD_ZERO(&readable);
                FD_SET(listen_socket, &readable);
                struct timeval second = {1, 0};
                select(0, &readable, NULL, NULL, &second);
                continue;
            }
            fprintf(stderr, "accept: %d\n", error);
            exit(1);
        }
        if (recv(s, request, sizeof(request), 0) > 0) send(s, reply, sizeof(reply), 0);
        closesocket(s);
    }
    return 0;
}

static DWORD WINAPI alarm_clock(LPVOID seconds) {
    Sleep((DWORD)(UINT_PTR)seconds * 1000);
    ExitProcess(0);
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s port threads connections seconds\n", argv[0]);
        return 2;
    }
    int port = atoi(argv[1]);
    int threads = atoi(argv[2]);
    max_connections = atol(argv[3]);
    int seconds = atoi(argv[4]);
    if (threads < 1 || threads > MAX_THREADS || max_connections < 1 || seconds < 1) return 2;

    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 1;
    listen_socket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons((unsigned short)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listen_socket == INVALID_SOCKET || bind(listen_socket, (struct sockaddr*)&address, sizeof(address)) != 0 ||
        listen(listen_socket, SOMAXCONN) != 0) {
        fprintf(stderr, "listen: %d\n", WSAGetLastError());
        return 1;
    }
    int length = sizeof(address);
    getsockname(listen_socket, (struct sockaddr*)&address, &length);
    printf("port %d\n", ntohs(address.sin_port));
    fflush(stdout);

    CreateThread(NULL, 0, alarm_clock, (LPVOID)(UINT_PTR)seconds, 0, NULL);
    HANDLE workers[MAX_THREADS];
    for (int i = 0; i < threads; ++i) workers[i] = CreateThread(NULL, 0, serve, NULL, 0, NULL);
    WaitForMultipleObjects((DWORD)threads, workers, TRUE, INFINITE);
    return 0;
}
