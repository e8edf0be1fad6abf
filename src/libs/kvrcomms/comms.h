// The agent's network transport: framed and unframed TCP messages, line reading,
// listening sockets with the allowed-peer check, and single UDP datagrams.
// Every conversation has its own kvr_socket; error texts are kept per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A SOCKET on Windows, a descriptor elsewhere: both fit, and -1 is the invalid
// value of each (INVALID_SOCKET is all bits set).
using kvr_socket_handle = intptr_t;
constexpr kvr_socket_handle KVR_SOCKET_INVALID = -1;

constexpr uint64_t KVR_MAX_MESSAGE_SIZE = 134217728;  // largest length a framed header may announce
constexpr uint64_t KVR_MAX_UNFRAMED_SIZE = 16777216;  // expected length of a message without header
constexpr int KVR_MAX_LISTEN_SOCKETS = 256;
constexpr size_t KVR_STATIC_BUFFER_SIZE = 2048;

constexpr int KVR_TCP_FRAMED = 1;       // send flag: put the 13-byte header in front
constexpr int KVR_TCP_READ_TO_END = 1;  // receive flag: read until the expected length or the peer closes

// Owner of the listening sockets of one kvr_tcp_listen; shared by every copy.
struct kvr_listen_set;

// An IPv4 (family 4, 4 bytes) or IPv6 (family 6, 16 bytes) address.
struct kvr_ip_address {
    int family = 0;
    unsigned char bytes[16] = {};
};

// The peer of an accepted connection, as the accept reported it. Its numeric
// text is made when a message first needs it.
struct kvr_peer {
    bool known = false;
    kvr_ip_address ip;
    bool text_made = false;
    char text[64] = "";  // numeric form
    uint32_t address_length = 0;
    alignas(8) unsigned char address[32] = {};  // the native socket address
};

// kvr_tcp_accept's result when one connection failed before it could be
// taken (reset by its peer): nothing is wrong with the listening socket.
constexpr int KVR_TCP_ACCEPT_ABORTED = -2;

// A layer between the transport and the socket of one connection (TLS): it
// moves the payload bytes and says which readiness it waits for. recv and send
// return the bytes moved (0 from recv: the stream ended), NET_WOULD_BLOCK with
// *want_write telling the direction to wait for, or -1 with error() set.
struct kvr_stream_layer {
    virtual ~kvr_stream_layer() = default;
    virtual int64_t recv(char* data, size_t length, bool* want_write) = 0;
    virtual int64_t send(const char* data, size_t length, bool* want_write) = 0;
    virtual const char* error() const = 0;
};

struct kvr_socket {
    int listening_count = 0;
    kvr_socket_handle listening[KVR_MAX_LISTEN_SOCKETS];
    kvr_socket_handle socket = KVR_SOCKET_INVALID;
    kvr_socket_handle saved_socket = KVR_SOCKET_INVALID;
    uint64_t received_length = 0;
    int buffer_kind = 0;  // 0: buffer is static_buffer, 1: the heap block
    char static_buffer[KVR_STATIC_BUFFER_SIZE];
    char* buffer = static_buffer;  // NUL-terminated after every receive
    unsigned char accepted = 0;
    char* next_line = nullptr;
    int timeout = 0;
    kvr_peer peer;                                      // of the accepted connection
    bool request_read = false;                          // a receive on it succeeded
    bool calls_wait = false;                            // its receives and sends wait a slice in the call
    int idle_slices = 0;                                // slices they waited since the last bytes moved
    kvr_socket_handle accept_waiter = KVR_SOCKET_INVALID;  // this copy's own wait for connections

    std::vector<char> heap_block;                  // storage behind buffer while buffer_kind is 1
    std::shared_ptr<kvr_listen_set> listen_owner;  // closes the listening sockets with the last copy
    std::unique_ptr<kvr_stream_layer> layer;       // of the connection; ends before its socket closes

    kvr_socket();
    ~kvr_socket();
    // A copy serves the same listening sockets (each listener thread holds one) but
    // starts without a connection or received data of its own.
    kvr_socket(const kvr_socket& other);
    kvr_socket& operator=(const kvr_socket& other);
};

int kvr_tcp_connect(kvr_socket* s, const char* source_ip, const char* host, unsigned short port, int timeout);
int kvr_udp_connect(kvr_socket* s, const char* source_ip, const char* host, unsigned short port, int timeout);
// `listen_ip`: comma-separated numeric addresses, or null for every local address.
int kvr_tcp_listen(kvr_socket* s, const char* listen_ip, unsigned short port);
// The addresses the calling thread's last kvr_tcp_listen passed over (in use by
// another program, or of a family the system lacks), one failure text each,
// such as "bind() for [[127.0.0.1]:10050] failed: [98] Address already in use".
// The listen succeeds while at least one address is served.
const std::vector<std::string>& kvr_tcp_listen_skipped();
// 0 with a connection; -1 when the wait or the listening socket failed (or a
// stop request ended the wait: the error then says "interrupted");
// KVR_TCP_ACCEPT_ABORTED when a connection was reset before it was taken.
int kvr_tcp_accept(kvr_socket* s);
void kvr_tcp_close_accepted(kvr_socket* s);
// 0 when the peer of the accepted connection is in `allowed_hosts`, -1 otherwise.
int kvr_tcp_check_peer(kvr_socket* s, const char* allowed_hosts, int allow_if_empty);
int kvr_tcp_send(kvr_socket* s, const char* data, size_t length, int flags, int timeout);
// Payload length, and in *framed (may be null) whether the message came with
// the protocol header; -1 on failure.
int64_t kvr_tcp_recv(kvr_socket* s, int flags, int timeout, bool* framed = nullptr);
// The next line without its line end; null at the end of the stream or on error.
const char* kvr_tcp_recv_line(kvr_socket* s);
const char* kvr_tcp_peer_ip(kvr_socket* s);
// The first byte the peer sends on the connection, left in the stream: 1 and
// *byte, 0 when the peer closed without a byte, -1 when none came within
// `timeout` seconds, a stop request ended the wait or the socket failed.
int kvr_tcp_peek_byte(kvr_socket* s, int timeout, unsigned char* byte);
// Waits up to `milliseconds` (in slices that notice a stop request) until the
// connection is readable or writable: 0, or -1 with the error text set.
int kvr_tcp_wait(kvr_socket* s, bool write, int milliseconds);
// One receive of what has come (through the connection's layer), waiting at
// most `milliseconds`: the bytes read, 0 when the peer closed the stream, or -1
// with the error text.
int64_t kvr_tcp_read_some(kvr_socket* s, char* data, size_t length, int milliseconds);
// Wakes every thread waiting in kvr_tcp_accept on these listening sockets (its
// accept then fails); used at shutdown. The sockets stay open. On Windows a
// thread that comes to its accept only after this call waits there: a stop
// calls it again until its listeners have ended.
void kvr_tcp_unblock_listeners(kvr_socket* s);
void kvr_tcp_close(kvr_socket* s);
int kvr_udp_send(kvr_socket* s, const char* data, size_t length, int timeout);
int kvr_udp_recv(kvr_socket* s, int timeout);

// Text of the calling thread's last transport failure (at most 254 characters).
// Unlike the other libraries, whose calls hand their error back through a
// std::string*, the transport keeps it per thread: its callers quote it after
// the fact in the messages the protocol gives them, and its size is bounded by
// the protocol, so the calls keep their fixed shape.
const char* kvr_tcp_error();
// Makes the calls on an accepted connection return at once instead of waiting
// in the call, for a layer that drives its own waits: 0, or -1 with the error text.
int kvr_tcp_calls_return_at_once(kvr_socket* s);
// Sets that text, for a layer above the transport whose failure ends a connection.
void kvr_tcp_set_error(const std::string& text);
// 1 when the calling thread's last failed socket call was interrupted by a
// signal or by a stop request: the caller may try again at once.
int kvr_tcp_last_error_interrupted();
// True when the calling thread's last failed socket call ran out of its time.
bool kvr_tcp_last_error_timed_out();

// The allowed-peer comparison: same family byte for byte, or an IPv4 address
// against the IPv4-mapped or IPv4-compatible IPv6 form, either way round.
bool kvr_ip_address_matches(const kvr_ip_address& allowed, const kvr_ip_address& peer);
