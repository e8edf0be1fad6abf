// The thin socket layer under the transport: one function per system call, over
// BSD sockets (comms_posix.cpp) or Winsock 2.2 (comms_win32.cpp). Failing calls
// leave their code for net_last_error(); sockets are never inherited by children
// (on Windows accepted ones are kept from them by the command runner's handle list).
// Every socket is non-blocking: the transport waits with net_wait, in slices
// short enough to notice a stop request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kvrbase/unique_handle.h"
#include "kvrcomms/comms.h"

constexpr int NET_FAMILY_OTHER = 0;
constexpr int NET_FAMILY_IPV4 = 4;
constexpr int NET_FAMILY_IPV6 = 6;

constexpr int NET_STREAM = 1;
constexpr int NET_DATAGRAM = 2;

// One resolved or reported address, with what socket() needs to make a socket for it.
struct net_address {
    int family = NET_FAMILY_OTHER;
    int native_family = 0;
    int native_type = 0;
    int native_protocol = 0;
    uint32_t length = 0;
    alignas(16) unsigned char storage[128] = {};  // the native socket address
    kvr_ip_address ip;                            // its address bytes, for comparisons
    unsigned short port = 0;
};

struct net_resolve_hints {
    int family = NET_FAMILY_OTHER;  // NET_FAMILY_OTHER: any family
    int type = 0;                   // NET_STREAM, NET_DATAGRAM or 0 for any
    bool numeric_host = false;
    bool passive = false;
};

// 0 once the socket library is started; otherwise -1 and the code in *error_code.
int net_startup(int* error_code);
int net_last_error();
void net_set_last_error(int code);
// The system's text of a socket error code, as log messages quote it.
std::string net_error_text(int code);
bool net_error_is_address_family(int code);
bool net_error_is_address_in_use(int code);
bool net_error_is_interrupted(int code);
int net_error_timed_out();
int net_error_interrupted();

// What net_send, net_recv and their datagram forms return when the socket has
// no room or no data now; net_connect's result while the connection is made.
constexpr int64_t NET_WOULD_BLOCK = -2;
constexpr int NET_IN_PROGRESS = 1;

// 0 and the addresses in resolver order, or the resolver's error code. `host`
// or `service` may be null.
int net_resolve(const char* host, const char* service, const net_resolve_hints& hints,
                std::vector<net_address>* addresses);
std::string net_resolver_error_text(int code);

// The transport resolves through this pointer, so a test can stand in for the
// name service; net_set_resolver returns the previous function.
using net_resolve_function = int (*)(const char*, const char*, const net_resolve_hints&, std::vector<net_address>*);
net_resolve_function net_set_resolver(net_resolve_function function);

kvr_socket_handle net_socket(const net_address& address);  // non-inheritable, non-blocking
void net_close(kvr_socket_handle h);

// A socket that is closed with its owner.
struct socket_traits {
    using type = kvr_socket_handle;
    static constexpr kvr_socket_handle invalid() { return KVR_SOCKET_INVALID; }
    static void close(kvr_socket_handle h) { net_close(h); }
};
using unique_socket = unique_handle<socket_traits>;
int net_bind(kvr_socket_handle h, const net_address& address);
int net_listen(kvr_socket_handle h, int backlog);  // backlog < 0: the system's maximum
int net_set_reuse_address(kvr_socket_handle h);
int net_set_ipv6_only(kvr_socket_handle h);
int net_set_non_blocking(kvr_socket_handle h);
// Sends small writes at once: a TLS handshake writes its messages one by one,
// and the peer's delayed acknowledgement would hold each flight back.
int net_set_no_delay(kvr_socket_handle h);
// 0 connected, NET_IN_PROGRESS (wait for writability, then net_connect_result), or -1.
int net_connect(kvr_socket_handle h, const net_address& address);
// 0 when the connection that was in progress is made, -1 with its error.
int net_connect_result(kvr_socket_handle h);
// 1 when the socket is readable (or writable), 0 after `milliseconds`, -1 on error.
// A failed connection counts as writable.
int net_wait(kvr_socket_handle h, bool write, int milliseconds);
// Bytes moved (0 from receive: the peer closed), NET_WOULD_BLOCK, or -1.
int64_t net_send(kvr_socket_handle h, const char* data, size_t length);
int64_t net_recv(kvr_socket_handle h, char* data, size_t length);
// As net_recv, but the bytes stay in the stream.
int64_t net_peek(kvr_socket_handle h, char* data, size_t length);
int64_t net_send_to(kvr_socket_handle h, const char* data, size_t length, const net_address* to);
int64_t net_recv_from(kvr_socket_handle h, char* data, size_t length, net_address* from);
void net_shutdown(kvr_socket_handle h);
// Accepting without a herd: each connection wakes one waiting listener thread.
// net_listen_event_create prepares the listening sockets once (Windows: one
// auto-reset event for all of them; elsewhere *event stays invalid). Where it
// sets *calls_wait (a single socket), net_accept itself waits for a
// connection, and (where net_accepted_calls_wait) a connection it takes with
// `blocking` waits in its own receives and sends, each call for at most
// accept_slice_ms before it reports NET_WOULD_BLOCK: a check then costs no wait
// besides the calls themselves.
constexpr int accept_slice_ms = 1000;
int net_listen_event_create(const kvr_socket_handle* handles, int count, kvr_socket_handle* event,
                            bool* calls_wait);
void net_listen_event_close(kvr_socket_handle event);
// Waits up to `milliseconds` until a connection may be pending on one of the
// sockets: 1, 0 after the time, -1 on error; 1 at once where net_accept waits.
// `waiter` is the calling thread's own, made on first use (Linux: an epoll set
// whose members wake exclusively), and closed with net_accept_waiter_close.
// The wait is alertable on Windows.
int net_wait_accept(kvr_socket_handle* waiter, kvr_socket_handle event, const kvr_socket_handle* handles, int count,
                    int milliseconds);
void net_accept_waiter_close(kvr_socket_handle waiter);
// After taking a connection from a set of several sockets: lets another
// waiting listener look at the others (Windows; nothing elsewhere).
void net_pass_accept_on(kvr_socket_handle event);
// Ends the accepts waiting on a listening socket, which stays open; they fail
// as interrupted (Windows: only those waiting now, so a stop calls it again
// until its listeners have ended).
void net_unblock_accept(kvr_socket_handle h);
// Whether a connection taken by an accept that waits waits in its own receives
// and sends too. Not on Windows: there a receive or send that runs out of its
// time limit leaves the connection in an undefined state (bytes may have moved),
// so connections stay non-blocking and the transport waits with select.
bool net_accepted_calls_wait();
// Non-inheritable (Windows: as the system hands it out, see comms_win32.cpp) and
// non-blocking (with `blocking`, where the listening sockets' calls wait and
// net_accepted_calls_wait: blocking with the slice as its time limit), with the peer's
// address; KVR_SOCKET_INVALID with net_last_error() set, and `would_block` true
// when no connection was pending (another thread took it first, or none came
// within the slice).
kvr_socket_handle net_accept(kvr_socket_handle h, bool blocking, bool* would_block, net_address* peer);
// True for an accept failure that belongs to one connection (reset or aborted
// before it was accepted), not to the listening socket.
bool net_error_is_connection_aborted(int code);
int net_peer_address(kvr_socket_handle h, net_address* address);
int net_local_address(kvr_socket_handle h, net_address* address);
// 0 and the numeric text of the address, or the resolver's error code.
int net_numeric_host(const net_address& address, char* text, size_t size);
// 1 when a child process would inherit the handle, 0 when not, -1 on error.
int net_is_inheritable(kvr_socket_handle h);
