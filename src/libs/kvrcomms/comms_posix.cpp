// BSD sockets under the transport. Every descriptor is close-on-exec so that a
// command run by the agent never keeps its port open; sends never raise SIGPIPE.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kvrcomms/comms_address.h"
#include "kvrcomms/comms_socket.h"
#include "kvrlog/log.h"
#include "threads/stop_fd_posix.h"

namespace {

int fd_of(kvr_socket_handle h) { return static_cast<int>(h); }

bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }

}  // namespace

int net_startup(int* error_code) {
    *error_code = 0;
    return 0;
}

int net_last_error() { return errno; }

void net_set_last_error(int code) { errno = code; }

std::string net_error_text(int code) { return system_error_text(static_cast<unsigned long>(code)); }

bool net_error_is_address_family(int code) { return code == EAFNOSUPPORT; }
bool net_error_is_address_in_use(int code) { return code == EADDRINUSE; }
bool net_error_is_interrupted(int code) { return code == EINTR; }
int net_error_timed_out() { return ETIMEDOUT; }
int net_error_interrupted() { return EINTR; }

int net_resolve(const char* host, const char* service, const net_resolve_hints& hints,
                std::vector<net_address>* addresses) {
    addrinfo want{};
    want.ai_family = hints.family == NET_FAMILY_IPV4 ? AF_INET : hints.family == NET_FAMILY_IPV6 ? AF_INET6 : AF_UNSPEC;
    want.ai_socktype = native_type_of(hints.type);
    want.ai_flags = (hints.numeric_host ? AI_NUMERICHOST : 0) | (hints.passive ? AI_PASSIVE : 0);
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host, service, &want, &found);
    if (rc != 0) return rc;
    addresses->clear();
    for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        net_address a;
        fill_address(&a, ai->ai_addr, ai->ai_addrlen);
        a.native_type = ai->ai_socktype;
        a.native_protocol = ai->ai_protocol;
        addresses->push_back(a);
    }
    freeaddrinfo(found);
    return 0;
}

std::string net_resolver_error_text(int code) {
    if (code == EAI_SYSTEM) return strerror(errno);
    return gai_strerror(code);
}

kvr_socket_handle net_socket(const net_address& address) {
    int fd = ::socket(address.native_family, address.native_type | SOCK_CLOEXEC | SOCK_NONBLOCK, address.native_protocol);
    return fd < 0 ? KVR_SOCKET_INVALID : fd;
}

void net_close(kvr_socket_handle h) {
    if (h != KVR_SOCKET_INVALID) ::close(fd_of(h));
}

int net_bind(kvr_socket_handle h, const net_address& address) {
    return ::bind(fd_of(h), reinterpret_cast<const sockaddr*>(address.storage), address.length) == 0 ? 0 : -1;
}

int net_listen(kvr_socket_handle h, int backlog) {
    return ::listen(fd_of(h), backlog < 0 ? SOMAXCONN : backlog) == 0 ? 0 : -1;
}

int net_set_reuse_address(kvr_socket_handle h) {
    int on = 1;
    return setsockopt(fd_of(h), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0 ? 0 : -1;
}

int net_set_no_delay(kvr_socket_handle h) {
    int on = 1;
    return setsockopt(fd_of(h), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == 0 ? 0 : -1;
}

int net_set_non_blocking(kvr_socket_handle h) {
    const int flags = fcntl(fd_of(h), F_GETFL);
    return flags >= 0 && fcntl(fd_of(h), F_SETFL, flags | O_NONBLOCK) == 0 ? 0 : -1;
}

int net_set_ipv6_only(kvr_socket_handle h) {
    int on = 1;
    return setsockopt(fd_of(h), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) == 0 ? 0 : -1;
}

int net_connect(kvr_socket_handle h, const net_address& address) {
    if (::connect(fd_of(h), reinterpret_cast<const sockaddr*>(address.storage), address.length) == 0) return 0;
    // An interrupted connect goes on in the background, as one in progress does.
    return errno == EINPROGRESS || errno == EINTR ? NET_IN_PROGRESS : -1;
}

int net_connect_result(kvr_socket_handle h) {
    int error = 0;
    socklen_t len = sizeof(error);
    if (getsockopt(fd_of(h), SOL_SOCKET, SO_ERROR, &error, &len) != 0) return -1;
    if (error == 0) return 0;
    errno = error;
    return -1;
}

int net_wait(kvr_socket_handle h, bool write, int milliseconds) {
    pollfd p{fd_of(h), static_cast<short>(write ? POLLOUT : POLLIN), 0};
    // A stop request ends the wait at once, as the time running out does;
    // the caller tells the two apart.
    int n = kvr_poll_or_stop(&p, 1, milliseconds);
    if (n == KVR_POLL_STOPPED) return 0;
    if (n < 0) return -1;
    return n > 0 ? 1 : 0;
}

int64_t net_send(kvr_socket_handle h, const char* data, size_t length) {
    for (;;) {
        ssize_t n = ::send(fd_of(h), data, length, MSG_NOSIGNAL);
        if (n >= 0) return n;
        if (errno != EINTR) break;
    }
    return would_block() ? NET_WOULD_BLOCK : -1;
}

namespace {

int64_t receive(kvr_socket_handle h, char* data, size_t length, int flags) {
    for (;;) {
        ssize_t n = ::recv(fd_of(h), data, length, flags);
        if (n >= 0) return n;
        if (errno != EINTR) break;
    }
    return would_block() ? NET_WOULD_BLOCK : -1;
}

}  // namespace

int64_t net_recv(kvr_socket_handle h, char* data, size_t length) { return receive(h, data, length, 0); }

int64_t net_peek(kvr_socket_handle h, char* data, size_t length) { return receive(h, data, length, MSG_PEEK); }

int64_t net_send_to(kvr_socket_handle h, const char* data, size_t length, const net_address* to) {
    for (;;) {
        ssize_t n = to == nullptr
                        ? ::send(fd_of(h), data, length, MSG_NOSIGNAL)
                        : ::sendto(fd_of(h), data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(to->storage),
                                   to->length);
        if (n >= 0) return n;
        if (errno != EINTR) break;
    }
    return would_block() ? NET_WOULD_BLOCK : -1;
}

int64_t net_recv_from(kvr_socket_handle h, char* data, size_t length, net_address* from) {
    sockaddr_storage ss{};
    for (;;) {
        socklen_t len = sizeof(ss);
        ssize_t n = ::recvfrom(fd_of(h), data, length, 0, reinterpret_cast<sockaddr*>(&ss), &len);
        if (n >= 0) {
            if (from != nullptr) fill_address(from, reinterpret_cast<sockaddr*>(&ss), len);
            return n;
        }
        if (errno != EINTR) break;
    }
    return would_block() ? NET_WOULD_BLOCK : -1;
}

void net_shutdown(kvr_socket_handle h) { ::shutdown(fd_of(h), SHUT_RDWR); }

// A single listening socket needs no wait before its accept: it blocks in
// accept itself, for at most a slice, as a server with nothing on top does.
// The kernel wakes one of the threads that block there for each connection,
// and the shutdown of the socket wakes them all. An accepted socket takes the
// listening socket's time limits, so that its receive and send wait in the
// call too, without a poll before them.
int net_listen_event_create(const kvr_socket_handle* handles, int count, kvr_socket_handle* event,
                            bool* calls_wait) {
    *event = KVR_SOCKET_INVALID;
    *calls_wait = false;
    if (count != 1) return 0;
    const int fd = fd_of(handles[0]);
    timeval slice{accept_slice_ms / 1000, (accept_slice_ms % 1000) * 1000};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof(slice)) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &slice, sizeof(slice)) != 0)
        return -1;
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return -1;
    *calls_wait = true;
    return 0;
}

void net_listen_event_close(kvr_socket_handle) {}

int net_wait_accept(kvr_socket_handle* waiter, kvr_socket_handle, const kvr_socket_handle* handles, int count,
                    int milliseconds) {
    if (count == 1) return 1;  // its accept waits
    if (*waiter == KVR_SOCKET_INVALID) {
        int epoll = epoll_create1(EPOLL_CLOEXEC);
        if (epoll < 0) return -1;
        for (int i = 0; i < count; i++) {
            // Exclusive: a connection wakes one of the listeners that wait, not all.
            epoll_event e{};
            e.events = EPOLLIN | EPOLLEXCLUSIVE;
            e.data.u32 = static_cast<uint32_t>(i);
            if (epoll_ctl(epoll, EPOLL_CTL_ADD, fd_of(handles[i]), &e) != 0) {
                int error = errno;
                ::close(epoll);
                errno = error;
                return -1;
            }
        }
        *waiter = epoll;
    }
    epoll_event events[8];
    int n = epoll_wait(fd_of(*waiter), events, 8, milliseconds);
    if (n < 0) return errno == EINTR ? 0 : -1;
    return n > 0 ? 1 : 0;
}

void net_accept_waiter_close(kvr_socket_handle waiter) { net_close(waiter); }

void net_pass_accept_on(kvr_socket_handle) {}

// A shut-down listening socket fails every accept at once, waiting or to come.
void net_unblock_accept(kvr_socket_handle h) { ::shutdown(fd_of(h), SHUT_RDWR); }

// A receive or send whose time limit passed fails with EAGAIN and moves nothing.
bool net_accepted_calls_wait() { return true; }

kvr_socket_handle net_accept(kvr_socket_handle h, bool blocking, bool* would_block_now, net_address* peer) {
    sockaddr_storage ss{};
    socklen_t len;
    int fd;
    do {
        len = sizeof(ss);
        fd = accept4(fd_of(h), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK));
    } while (fd < 0 && errno == EINTR);
    *would_block_now = fd < 0 && would_block();
    if (fd < 0) return KVR_SOCKET_INVALID;
    fill_address(peer, reinterpret_cast<sockaddr*>(&ss), len);
    return fd;
}

bool net_error_is_connection_aborted(int code) { return code == ECONNABORTED || code == EPROTO || code == ECONNRESET; }

int net_peer_address(kvr_socket_handle h, net_address* address) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (getpeername(fd_of(h), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
    fill_address(address, reinterpret_cast<sockaddr*>(&ss), len);
    return 0;
}

int net_local_address(kvr_socket_handle h, net_address* address) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (getsockname(fd_of(h), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
    fill_address(address, reinterpret_cast<sockaddr*>(&ss), len);
    return 0;
}

int net_numeric_host(const net_address& address, char* text, size_t size) {
    return getnameinfo(reinterpret_cast<const sockaddr*>(address.storage), address.length, text,
                       static_cast<socklen_t>(size), nullptr, 0, NI_NUMERICHOST);
}

int net_is_inheritable(kvr_socket_handle h) {
    int flags = fcntl(fd_of(h), F_GETFD);
    if (flags < 0) return -1;
    return (flags & FD_CLOEXEC) ? 0 : 1;
}
