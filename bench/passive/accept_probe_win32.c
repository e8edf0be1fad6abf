/* What the system does with accepted sockets and blocked accepts, asked
 * directly (under Wine each answer decides how the agent's listeners work):
 *
 *   accept_probe inherit   whether a socket accepted from a listening socket
 *                          made with WSA_FLAG_NO_HANDLE_INHERIT comes back
 *                          inheritable (GetHandleInformation), and whether a
 *                          child started with inheritance on can use it, with
 *                          and without a handle list that names only a pipe;
 *   accept_probe timeouts  whether an accepted socket keeps the listening
 *                          socket's SO_RCVTIMEO, and what a receive that
 *                          runs out of it returns;
 *   accept_probe stop HOW  three threads blocked in accept on one listening
 *                          socket; after half a second the main thread ends
 *                          the wait by HOW (close, shutdown, connect: one
 *                          connection per thread, cancel: CancelIoEx) and
 *                          says how many threads returned within two seconds,
 *                          and with which error.
 *
 *   accept_probe acceptex THREADS SECONDS
 *                          a passive-check server as the minimal one, but
 *                          each thread takes its connections with AcceptEx
 *                          into a socket made for it and waits for the
 *                          overlapped result together with a stop event, as
 *                          a listener could; it prints "port N" and ends after
 *                          SECONDS (bench/passive/wine_requests --acceptex
 *                          counts its Wine server requests per check).
 *
 * Every wait is bounded; the child ends after one call. */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define THREADS 3

static SOCKET make_listener(struct sockaddr_in* address) {
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, NULL, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    memset(address, 0, sizeof(*address));
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof(*address);
    if (s == INVALID_SOCKET || bind(s, (struct sockaddr*)address, sizeof(*address)) != 0 ||
        listen(s, SOMAXCONN) != 0 || getsockname(s, (struct sockaddr*)address, &length) != 0) {
        fprintf(stderr, "listen: %d\n", WSAGetLastError());
        exit(1);
    }
    return s;
}

static SOCKET connect_to(const struct sockaddr_in* address) {
    SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (c == INVALID_SOCKET || connect(c, (const struct sockaddr*)address, sizeof(*address)) != 0) {
        fprintf(stderr, "connect: %d\n", WSAGetLastError());
        exit(1);
    }
    return c;
}

static int inherit_flag(SOCKET s) {
    DWORD flags = 0;
    if (!GetHandleInformation((HANDLE)s, &flags)) return -1;
    return (flags & HANDLE_FLAG_INHERIT) ? 1 : 0;
}

/* The child: sleeps two seconds, holding whatever it inherited. */
static int child(void) {
    Sleep(2000);
    return 0;
}

/* Starts the sleeping child with inheritance on, with or without a handle list
 * that names only a pipe of its own; the process handle, or NULL. */
static HANDLE start_child(BOOL with_list) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(NULL, self, MAX_PATH);
    wchar_t command[MAX_PATH + 16];
    _snwprintf(command, sizeof(command) / sizeof(command[0]), L"\"%ls\" child", self);
    HANDLE read_end, write_end;
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), NULL, TRUE};
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return NULL;
    STARTUPINFOEXW si;
    memset(&si, 0, sizeof(si));
    si.StartupInfo.cb = with_list ? sizeof(si) : sizeof(si.StartupInfo);
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = read_end;
    si.StartupInfo.hStdOutput = write_end;
    si.StartupInfo.hStdError = write_end;
    SIZE_T size = 0;
    char attributes[256];
    DWORD flags = CREATE_NO_WINDOW;
    HANDLE handles[2] = {read_end, write_end};
    if (with_list) {
        InitializeProcThreadAttributeList(NULL, 1, 0, &size);
        if (size > sizeof(attributes)) return NULL;
        si.lpAttributeList = (LPPROC_THREAD_ATTRIBUTE_LIST)attributes;
        if (!InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &size) ||
            !UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                       sizeof(handles), NULL, NULL))
            return NULL;
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    PROCESS_INFORMATION pi;
    BOOL started = CreateProcessW(NULL, command, NULL, NULL, TRUE, flags, NULL, NULL, &si.StartupInfo, &pi);
    if (with_list) DeleteProcThreadAttributeList(si.lpAttributeList);
    CloseHandle(read_end);
    CloseHandle(write_end);
    if (!started) return NULL;
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

/* Accepts one connection, starts the child, closes the accepted socket, and
 * tells whether the client still sees the connection open: then the child
 * holds it. */
static const char* held_by_child(SOCKET listener, const struct sockaddr_in* address, BOOL clear_flag,
                                 BOOL with_list, int* inheritable) {
    SOCKET c = connect_to(address);
    SOCKET accepted = accept(listener, NULL, NULL);
    if (accepted == INVALID_SOCKET) return "(accept failed)";
    if (clear_flag) SetHandleInformation((HANDLE)accepted, HANDLE_FLAG_INHERIT, 0);
    *inheritable = inherit_flag(accepted);
    HANDLE process = start_child(with_list);
    closesocket(accepted);
    DWORD limit = 700;
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, (const char*)&limit, sizeof(limit));
    char byte;
    int n = recv(c, &byte, 1, 0);
    int error = WSAGetLastError();
    if (process != NULL) {
        WaitForSingleObject(process, 10000);
        CloseHandle(process);
    }
    closesocket(c);
    if (process == NULL) return "(child not started)";
    return n == 0 ? "no" : n < 0 && error == WSAETIMEDOUT ? "yes" : "(recv failed)";
}

static int probe_inherit(void) {
    struct sockaddr_in address;
    SOCKET listener = make_listener(&address);
    printf("listening socket (WSA_FLAG_NO_HANDLE_INHERIT) inheritable: %d\n", inherit_flag(listener));
    static const struct {
        BOOL clear_flag, with_list;
        const char* name;
    } cases[] = {
        {FALSE, FALSE, "accepted as it comes, child inherits all"},
        {FALSE, TRUE, "accepted as it comes, child's handle list names a pipe only"},
        {TRUE, FALSE, "SetHandleInformation cleared the flag, child inherits all"},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        int inheritable = -1;
        const char* held = held_by_child(listener, &address, cases[i].clear_flag, cases[i].with_list, &inheritable);
        printf("%s: inheritable %d, the child holds the connection open: %s\n", cases[i].name, inheritable, held);
    }
    closesocket(listener);
    return 0;
}

/* Whether an accepted socket takes the listening socket's blocking mode and
 * receive time limit: a receive with nothing sent ends after the limit. */
static int probe_timeouts(void) {
    struct sockaddr_in address;
    SOCKET listener = make_listener(&address);
    DWORD limit = 300;
    if (setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, (const char*)&limit, sizeof(limit)) != 0) return 1;
    SOCKET c = connect_to(&address);
    SOCKET accepted = accept(listener, NULL, NULL);
    if (accepted == INVALID_SOCKET) return 1;
    DWORD got = 0;
    int length = sizeof(got);
    getsockopt(accepted, SOL_SOCKET, SO_RCVTIMEO, (char*)&got, &length);
    printf("listening socket SO_RCVTIMEO %lu ms; the accepted socket's: %lu ms\n", limit, got);
    char byte;
    ULONGLONG start = GetTickCount64();
    int n = recv(accepted, &byte, 1, 0);
    printf("recv on the accepted socket with nothing sent: %d, error %d, after %llu ms\n", n,
           n < 0 ? WSAGetLastError() : 0, GetTickCount64() - start);
    closesocket(accepted);
    closesocket(c);
    closesocket(listener);
    return 0;
}

static SOCKET stop_listener;
static volatile LONG returned;
static int errors[THREADS];

static DWORD WINAPI blocked_accept(LPVOID index) {
    SOCKET s = accept(stop_listener, NULL, NULL);
    errors[(INT_PTR)index] = s == INVALID_SOCKET ? WSAGetLastError() : 0;
    if (s != INVALID_SOCKET) closesocket(s);
    InterlockedIncrement(&returned);
    return 0;
}

static int probe_stop(const char* how) {
    struct sockaddr_in address;
    stop_listener = make_listener(&address);
    HANDLE threads[THREADS];
    for (INT_PTR i = 0; i < THREADS; i++) threads[i] = CreateThread(NULL, 0, blocked_accept, (LPVOID)i, 0, NULL);
    Sleep(500);
    SOCKET clients[THREADS];
    int clients_made = 0;
    ULONGLONG start = GetTickCount64();
    if (strcmp(how, "close") == 0) {
        closesocket(stop_listener);
    } else if (strcmp(how, "shutdown") == 0) {
        shutdown(stop_listener, SD_BOTH);
    } else if (strcmp(how, "connect") == 0) {
        for (; clients_made < THREADS; clients_made++) clients[clients_made] = connect_to(&address);
    } else if (strcmp(how, "cancel") == 0) {
        CancelIoEx((HANDLE)stop_listener, NULL);
    } else {
        fprintf(stderr, "stop: close, shutdown, connect or cancel\n");
        return 2;
    }
    DWORD rc = WaitForMultipleObjects(THREADS, threads, TRUE, 2000);
    printf("stop by %s: %ld of %d blocked accepts returned in %llu ms%s\n", how, returned, THREADS,
           GetTickCount64() - start, rc == WAIT_TIMEOUT ? " (the rest still blocked after 2 s)" : "");
    for (int i = 0; i < THREADS; i++) printf("  thread %d: %d\n", i, errors[i]);
    for (int i = 0; i < clients_made; i++) closesocket(clients[i]);
    fflush(stdout);
    ExitProcess(0);  /* threads still blocked end with the process */
}

/* "KVRD", version 1, length 1 little-endian, payload "1". */
static const char reply[] = {'K', 'V', 'R', 'D', 1, 1, 0, 0, 0, 0, 0, 0, 0, '1'};
static SOCKET serve_listener;
static HANDLE serve_stop;

static DWORD WINAPI serve_acceptex(LPVOID unused) {
    (void)unused;
    char request[2048];
    char addresses[2 * (sizeof(struct sockaddr_storage) + 16)];
    HANDLE done = CreateEventW(NULL, TRUE, FALSE, NULL);
    for (;;) {
        SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, NULL, 0,
                              WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
        if (s == INVALID_SOCKET) return 1;
        OVERLAPPED ov;
        memset(&ov, 0, sizeof(ov));
        ov.hEvent = done;
        DWORD got = 0;
        if (!AcceptEx(serve_listener, s, addresses, 0, sizeof(addresses) / 2, sizeof(addresses) / 2, &got, &ov)) {
            if (WSAGetLastError() != ERROR_IO_PENDING) {
                closesocket(s);
                continue;
            }
            HANDLE waits[2] = {done, serve_stop};
            if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
                CancelIoEx((HANDLE)serve_listener, &ov);
                closesocket(s);
                return 0;
            }
        }
        DWORD flags = 0;
        if (!WSAGetOverlappedResult(serve_listener, &ov, &got, FALSE, &flags)) {
            closesocket(s);
            continue;
        }
        struct sockaddr *local, *remote;
        int local_length, remote_length;
        GetAcceptExSockaddrs(addresses, 0, sizeof(addresses) / 2, sizeof(addresses) / 2, &local, &local_length,
                             &remote, &remote_length);
        /* What shutdown and getpeername need on the socket afterwards. */
        setsockopt(s, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, (const char*)&serve_listener, sizeof(serve_listener));
        if (recv(s, request, sizeof(request), 0) > 0) send(s, reply, sizeof(reply), 0);
        closesocket(s);
    }
}

static int probe_acceptex(int threads, int seconds) {
    if (threads < 1 || threads > 64 || seconds < 1) return 2;
    struct sockaddr_in address;
    serve_listener = make_listener(&address);
    serve_stop = CreateEventW(NULL, TRUE, FALSE, NULL);
    printf("port %d\n", ntohs(address.sin_port));
    fflush(stdout);
    HANDLE workers[64];
    for (int i = 0; i < threads; i++) workers[i] = CreateThread(NULL, 0, serve_acceptex, NULL, 0, NULL);
    Sleep((DWORD)seconds * 1000);
    SetEvent(serve_stop);
    WaitForMultipleObjects((DWORD)threads, workers, TRUE, 2000);
    return 0;
}

int main(int argc, char** argv) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 1;
    if (argc == 2 && strcmp(argv[1], "child") == 0) return child();
    if (argc == 2 && strcmp(argv[1], "inherit") == 0) return probe_inherit();
    if (argc == 3 && strcmp(argv[1], "stop") == 0) return probe_stop(argv[2]);
    if (argc == 2 && strcmp(argv[1], "timeouts") == 0) return probe_timeouts();
    if (argc == 4 && strcmp(argv[1], "acceptex") == 0) return probe_acceptex(atoi(argv[2]), atoi(argv[3]));
    fprintf(stderr, "usage: %s inherit | timeouts | stop close|shutdown|connect|cancel | acceptex THREADS SECONDS\n", argv[0]);
    return 2;
}
