// Winsock 2.2 under the transport. Sockets are made with WSA_FLAG_NO_HANDLE_INHERIT
// so that a command run by the agent never keeps its port open (accepted ones
// are the exception: see net_accept), and are put in non-blocking mode; the
// transport waits with select.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>

#include "kvrbase/str.h"
#include "kvrbase/wide.h"
#include "kvrcommon/inherit_lock_win32.h"
#include "kvrcommon/winsock.h"
#include "kvrcomms/comms_address.h"
#include "kvrcomms/comms_socket.h"
#include "kvrlog/log.h"
#include "threads/stop_event_win32.h"
#include "threads/threads.h"

namespace {

SOCKET sock_of(kvr_socket_handle h) { return static_cast<SOCKET>(h); }
kvr_socket_handle handle_of(SOCKET s) { return s == INVALID_SOCKET ? KVR_SOCKET_INVALID : static_cast<kvr_socket_handle>(s); }

int clamp_length(size_t length) { return length > INT_MAX ? INT_MAX : static_cast<int>(length); }

// The system's text of a resolver code, without the "[0x...]" prefix that
// system_error_text puts in front: the message shows the code on its own.
std::string system_message(DWORD code, DWORD* lookup_error) {
    std::string message;
    if (!format_system_message(code, nullptr, &message)) *lookup_error = GetLastError();
    return message;
}

void make_uninheritable(SOCKET s) { SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0); }

bool make_non_blocking(SOCKET s) {
    u_long on = 1;
    return ioctlsocket(s, FIONBIO, &on) == 0;
}

int64_t transferred(int n) {
    if (n != SOCKET_ERROR) return n;
    return WSAGetLastError() == WSAEWOULDBLOCK ? NET_WOULD_BLOCK : -1;
}

}  // namespace

int net_startup(int* error_code) {
    *error_code = winsock_start();
    return *error_code == 0 ? 0 : -1;
}

int net_last_error() { return WSAGetLastError(); }

void net_set_last_error(int code) { WSASetLastError(code); }

std::string net_error_text(int code) { return system_error_text(static_cast<unsigned long>(code)); }

bool net_error_is_address_family(int code) { return code == WSAEAFNOSUPPORT; }
bool net_error_is_address_in_use(int code) { return code == WSAEADDRINUSE; }
bool net_error_is_interrupted(int code) { return code == WSAEINTR; }
int net_error_timed_out() { return WSAETIMEDOUT; }
int net_error_interrupted() { return WSAEINTR; }

int net_resolve(const char* host, const char* service, const net_resolve_hints& hints,
                std::vector<net_address>* addresses) {
    ADDRINFOW want{};
    want.ai_family = hints.family == NET_FAMILY_IPV4 ? AF_INET : hints.family == NET_FAMILY_IPV6 ? AF_INET6 : AF_UNSPEC;
    want.ai_socktype = native_type_of(hints.type);
    want.ai_flags = (hints.numeric_host ? AI_NUMERICHOST : 0) | (hints.passive ? AI_PASSIVE : 0);
    std::wstring whost = host != nullptr ? utf8_to_wide(host) : std::wstring();
    std::wstring wservice = service != nullptr ? utf8_to_wide(service) : std::wstring();
    ADDRINFOW* found = nullptr;
    int rc = GetAddrInfoW(host != nullptr ? whost.c_str() : nullptr, service != nullptr ? wservice.c_str() : nullptr,
                          &want, &found);
    if (rc != 0) return rc;
    addresses->clear();
    for (const ADDRINFOW* ai = found; ai != nullptr; ai = ai->ai_next) {
        net_address a;
        fill_address(&a, ai->ai_addr, ai->ai_addrlen);
        a.native_type = ai->ai_socktype;
        a.native_protocol = ai->ai_protocol;
        addresses->push_back(a);
    }
    FreeAddrInfoW(found);
    return 0;
}

std::string net_resolver_error_text(int code) {
    DWORD lookup_error = 0;
    std::string message = system_message(static_cast<DWORD>(code), &lookup_error);
    if (message.empty()) return format_string("unable to find message text [0x%08lX]", static_cast<unsigned long>(lookup_error));
    return message;
}

kvr_socket_handle net_socket(const net_address& address) {
    SOCKET s = WSASocketW(address.native_family, address.native_type, address.native_protocol, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
        // Systems before Windows 7 SP1 do not know the flag; clear the bit instead.
        std::lock_guard<std::mutex> guard(handle_inheritance_lock());
        s = WSASocketW(address.native_family, address.native_type, address.native_protocol, nullptr, 0,
                       WSA_FLAG_OVERLAPPED);
        if (s != INVALID_SOCKET) make_uninheritable(s);
    }
    if (s != INVALID_SOCKET && !make_non_blocking(s)) {
        int error = WSAGetLastError();
        closesocket(s);
        WSASetLastError(error);
        return KVR_SOCKET_INVALID;
    }
    return handle_of(s);
}

void net_close(kvr_socket_handle h) {
    if (h != KVR_SOCKET_INVALID) closesocket(sock_of(h));
}

int net_bind(kvr_socket_handle h, const net_address& address) {
    return bind(sock_of(h), reinterpret_cast<const sockaddr*>(address.storage), static_cast<int>(address.length)) == 0
               ? 0
               : -1;
}

// A listening socket does not block in accept: several listeners wake for one
// connection, and the losers of that race must not sit in a blocking accept,
// which neither the shutdown of the socket nor an asynchronous procedure call
// ends (measured under Wine), so that the agent could not stop.
int net_listen(kvr_socket_handle h, int backlog) {
    if (listen(sock_of(h), backlog < 0 ? SOMAXCONN : backlog) != 0) return -1;
    u_long on = 1;
    return ioctlsocket(sock_of(h), FIONBIO, &on) == 0 ? 0 : -1;
}

int net_set_reuse_address(kvr_socket_handle h) {
    BOOL on = TRUE;
    return setsockopt(sock_of(h), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof(on)) == 0 ? 0 : -1;
}

int net_set_no_delay(kvr_socket_handle h) {
    BOOL on = TRUE;
    return setsockopt(sock_of(h), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on)) == 0 ? 0 : -1;
}

int net_set_non_blocking(kvr_socket_handle h) { return make_non_blocking(sock_of(h)) ? 0 : -1; }

int net_set_ipv6_only(kvr_socket_handle h) {
    DWORD on = 1;
    return setsockopt(sock_of(h), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on), sizeof(on)) == 0 ? 0
                                                                                                                 : -1;
}

int net_connect(kvr_socket_handle h, const net_address& address) {
    if (connect(sock_of(h), reinterpret_cast<const sockaddr*>(address.storage), static_cast<int>(address.length)) == 0)
        return 0;
    return WSAGetLastError() == WSAEWOULDBLOCK ? NET_IN_PROGRESS : -1;
}

int net_connect_result(kvr_socket_handle h) {
    int so_error = 0;
    int len = sizeof(so_error);
    if (getsockopt(sock_of(h), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len) != 0) return -1;
    if (so_error == 0) return 0;
    WSASetLastError(so_error);
    return -1;
}

int net_wait(kvr_socket_handle h, bool write, int milliseconds) {
    // A connection that failed is reported in the exception set, not as writable.
    fd_set ready, failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(sock_of(h), &ready);
    FD_SET(sock_of(h), &failed);
    timeval tv{};
    tv.tv_sec = milliseconds / 1000;
    tv.tv_usec = (milliseconds % 1000) * 1000;
    int n = write ? select(0, nullptr, &ready, &failed, &tv) : select(0, &ready, nullptr, &failed, &tv);
    if (n == SOCKET_ERROR) return -1;
    return n > 0 ? 1 : 0;
}

int64_t net_send(kvr_socket_handle h, const char* data, size_t length) {
    return transferred(send(sock_of(h), data, clamp_length(length), 0));
}

int64_t net_recv(kvr_socket_handle h, char* data, size_t length) {
    return transferred(recv(sock_of(h), data, clamp_length(length), 0));
}

int64_t net_peek(kvr_socket_handle h, char* data, size_t length) {
    return transferred(recv(sock_of(h), data, clamp_length(length), MSG_PEEK));
}

int64_t net_send_to(kvr_socket_handle h, const char* data, size_t length, const net_address* to) {
    int n = to == nullptr ? sendto(sock_of(h), data, clamp_length(length), 0, nullptr, 0)
                          : sendto(sock_of(h), data, clamp_length(length), 0,
                                   reinterpret_cast<const sockaddr*>(to->storage), static_cast<int>(to->length));
    return transferred(n);
}

int64_t net_recv_from(kvr_socket_handle h, char* data, size_t length, net_address* from) {
    sockaddr_storage ss{};
    int len = sizeof(ss);
    int n = recvfrom(sock_of(h), data, clamp_length(length), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n == SOCKET_ERROR) return transferred(n);
    if (from != nullptr) fill_address(from, reinterpret_cast<sockaddr*>(&ss), static_cast<size_t>(len));
    return n;
}

void net_shutdown(kvr_socket_handle h) { shutdown(sock_of(h), SD_BOTH); }

// One listening socket blocks in accept, as the least a Winsock server does:
// a waiting accept costs no wait before it, and a stop cancels it (shutting
// the socket down does not end it). Several listening sockets signal one
// auto-reset event instead:
// each signal releases one waiting listener, and Winsock sets it again after
// an accept while connections are still pending on that socket.
int net_listen_event_create(const kvr_socket_handle* handles, int count, kvr_socket_handle* event,
                            bool* calls_wait) {
    *calls_wait = false;
    if (count == 1) {
        SOCKET s = sock_of(handles[0]);
        u_long off = 0;
        if (ioctlsocket(s, FIONBIO, &off) != 0) return -1;
        *calls_wait = true;
        return 0;
    }
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (e == nullptr) {
        WSASetLastError(static_cast<int>(GetLastError()));
        return -1;
    }
    for (int i = 0; i < count; i++) {
        if (WSAEventSelect(sock_of(handles[i]), e, FD_ACCEPT) != 0) {
            int error = WSAGetLastError();
            CloseHandle(e);
            WSASetLastError(error);
            return -1;
        }
    }
    *event = reinterpret_cast<kvr_socket_handle>(e);
    return 0;
}

void net_listen_event_close(kvr_socket_handle event) {
    if (event != KVR_SOCKET_INVALID) CloseHandle(reinterpret_cast<HANDLE>(event));
}

int net_wait_accept(kvr_socket_handle*, kvr_socket_handle event, const kvr_socket_handle*, int, int milliseconds) {
    if (event == KVR_SOCKET_INVALID) return kvr_stop_requested() ? 0 : 1;  // its accept waits
    // Shutting a listening socket down does not signal its event, so the wait
    // ends on a stop request too. Alertable, so that the shutdown can end the
    // thread here.
    HANDLE handles[2] = {reinterpret_cast<HANDLE>(event), kvr_stop_event()};
    DWORD count = handles[1] != nullptr ? 2 : 1;
    DWORD rc = WaitForMultipleObjectsEx(count, handles, FALSE, static_cast<DWORD>(milliseconds), TRUE);
    if (rc == WAIT_OBJECT_0) return 1;
    if (rc == WAIT_OBJECT_0 + 1 || rc == WAIT_TIMEOUT || rc == WAIT_IO_COMPLETION) return 0;
    WSASetLastError(static_cast<int>(GetLastError()));
    return -1;
}

void net_accept_waiter_close(kvr_socket_handle) {}

// With several sockets behind one event, one signal may stand for connections
// on more than one of them.
void net_pass_accept_on(kvr_socket_handle event) {
    if (event != KVR_SOCKET_INVALID) SetEvent(reinterpret_cast<HANDLE>(event));
}

// Ends every accept waiting on the socket, in any thread; it stays open.
void net_unblock_accept(kvr_socket_handle h) { CancelIoEx(reinterpret_cast<HANDLE>(sock_of(h)), nullptr); }

bool net_accepted_calls_wait() { return false; }

// An accepted socket takes the listening socket's blocking mode, which a socket
// taken by a waiting accept gives up again, but not its no-inherit flag: Wine
// (and the documentation does not promise otherwise) hands it out inheritable.
// It is taken as it comes, since clearing the flag would cost two more calls
// into the system per connection: the command runner names in a handle list
// what each command inherits, so no command can hold a connection open.
kvr_socket_handle net_accept(kvr_socket_handle h, bool blocking, bool* would_block, net_address* peer) {
    sockaddr_storage ss{};
    int len = sizeof(ss);
    SOCKET s = accept(sock_of(h), reinterpret_cast<sockaddr*>(&ss), &len);
    *would_block = s == INVALID_SOCKET && WSAGetLastError() == WSAEWOULDBLOCK;
    if (s == INVALID_SOCKET) {
        // A blocking accept that the stop cancelled.
        if (WSAGetLastError() == WSA_OPERATION_ABORTED) WSASetLastError(WSAEINTR);
        return KVR_SOCKET_INVALID;
    }
    if (blocking && !make_non_blocking(s)) {
        int error = WSAGetLastError();
        closesocket(s);
        WSASetLastError(error);
        return KVR_SOCKET_INVALID;
    }
    fill_address(peer, reinterpret_cast<sockaddr*>(&ss), static_cast<size_t>(len));
    return handle_of(s);
}

// Wine fails the accept of a connection reset while it waited with WSAENOTCONN.
bool net_error_is_connection_aborted(int code) {
    return code == WSAECONNRESET || code == WSAECONNABORTED || code == WSAENOTCONN;
}

int net_peer_address(kvr_socket_handle h, net_address* address) {
    sockaddr_storage ss{};
    int len = sizeof(ss);
    if (getpeername(sock_of(h), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
    fill_address(address, reinterpret_cast<sockaddr*>(&ss), static_cast<size_t>(len));
    return 0;
}

int net_local_address(kvr_socket_handle h, net_address* address) {
    sockaddr_storage ss{};
    int len = sizeof(ss);
    if (getsockname(sock_of(h), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
    fill_address(address, reinterpret_cast<sockaddr*>(&ss), static_cast<size_t>(len));
    return 0;
}

int net_numeric_host(const net_address& address, char* text, size_t size) {
    wchar_t host[NI_MAXHOST];
    int rc = GetNameInfoW(reinterpret_cast<const sockaddr*>(address.storage), static_cast<socklen_t>(address.length),
                          host, NI_MAXHOST, nullptr, 0, NI_NUMERICHOST);
    if (rc != 0) return rc;
    copy_bounded(text, wide_to_utf8(host).c_str(), size);
    return 0;
}

int net_is_inheritable(kvr_socket_handle h) {
    DWORD flags = 0;
    if (!GetHandleInformation(reinterpret_cast<HANDLE>(sock_of(h)), &flags)) return -1;
    return (flags & HANDLE_FLAG_INHERIT) ? 1 : 0;
}
