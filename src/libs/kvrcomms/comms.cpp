// The transport's algorithms, written once over the socket layer of comms_socket.h:
// the wire format of the agent's messages, the receive rules for framed and
// unframed messages, line reading, listening, the allowed-peer check and UDP.
#include "kvrcomms/comms.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "kvrbase/per_thread.h"
#include "kvrbase/str.h"
#include "kvrcomms/comms_socket.h"
#include "kvrlog/log.h"
#include "threads/threads.h"

struct kvr_listen_set {
    std::vector<unique_socket> handles;
    kvr_socket_handle event = KVR_SOCKET_INVALID;  // wakes one waiting listener (Windows)
    bool calls_wait = false;                        // accepts, receives and sends wait in the call

    kvr_listen_set() = default;
    kvr_listen_set(const kvr_listen_set&) = delete;
    kvr_listen_set& operator=(const kvr_listen_set&) = delete;
    ~kvr_listen_set() { net_listen_event_close(event); }
};

namespace {

constexpr char frame_header[5] = {'K', 'V', 'R', 'D', 1};
constexpr size_t frame_header_size = 5;
constexpr size_t frame_prefix_size = 13;  // header and the 8-byte length
constexpr size_t static_data_size = KVR_STATIC_BUFFER_SIZE - 1;
constexpr size_t heap_start_size = 16384;
constexpr size_t line_limit = 65536;
constexpr size_t datagram_limit = 65507;
constexpr size_t allowed_hosts_area = 2048;
constexpr int select_limit = 64;
// Frames up to this size go out in one send: a separate small send of the header
// would wait for the peer's delayed acknowledgement before the data may follow.
constexpr size_t single_send_limit = 65536;

thread_local char error_text[255];
thread_local int last_socket_error = 0;
per_thread<std::vector<std::string>> listen_skipped;  // of the last kvr_tcp_listen

net_resolve_function current_resolver = net_resolve;

void set_error(const char* format, ...) KVR_PRINTF(1, 2);
void set_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(error_text, sizeof(error_text), format, args);
    va_end(args);
}

// The code of the socket call that just failed, remembered for the caller.
int take_socket_error() {
    last_socket_error = net_last_error();
    return last_socket_error;
}

int start_layer() {
    int code = 0;
    if (net_startup(&code) == 0) return 0;
    last_socket_error = code;
    set_error("WSAStartup() failed: %s", net_error_text(code).c_str());
    return -1;
}

void release_heap(kvr_socket* s) {
    std::vector<char>().swap(s->heap_block);
    s->buffer = s->static_buffer;
    s->buffer_kind = 0;
}

void close_handle(kvr_socket_handle* h) {
    if (*h == KVR_SOCKET_INVALID) return;
    net_close(*h);
    *h = KVR_SOCKET_INVALID;
}

// The state of a new object; listening sockets are released with the last copy.
void clear_object(kvr_socket* s) {
    kvr_tcp_close(s);
    s->listen_owner.reset();
    s->listening_count = 0;
    for (kvr_socket_handle& h : s->listening) h = KVR_SOCKET_INVALID;
    s->socket = KVR_SOCKET_INVALID;
    s->saved_socket = KVR_SOCKET_INVALID;
    s->received_length = 0;
    memset(s->static_buffer, 0, sizeof(s->static_buffer));
    s->buffer = s->static_buffer;
    s->buffer_kind = 0;
    s->accepted = 0;
    s->next_line = nullptr;
    s->timeout = 0;
    if (s->accept_waiter != KVR_SOCKET_INVALID) net_accept_waiter_close(s->accept_waiter);
    s->accept_waiter = KVR_SOCKET_INVALID;
}

// Waits until the socket is readable (or writable) for at most `limit_ms`,
// 0 meaning no limit, in slices of at most a second so that a stop request
// ends any wait within a second. 0, or -1 with the socket error set to "timed
// out" or "interrupted".
int wait_socket_for(kvr_socket* s, bool write, int limit_ms) {
    constexpr int slice_ms = 1000;
    ms_timestamp start;
    get_ms_timestamp(&start);
    for (;;) {
        int wait_ms = slice_ms;
        if (limit_ms > 0) {
            ms_timestamp now;
            get_ms_timestamp(&now);
            int left = limit_ms - ms_elapsed(start, now);
            if (left <= 0) {
                net_set_last_error(net_error_timed_out());
                return -1;
            }
            if (left < wait_ms) wait_ms = left;
        }
        int rc = net_wait(s->socket, write, wait_ms);
        if (rc > 0) return 0;
        if (rc < 0) return -1;
        if (kvr_stop_requested()) {
            net_set_last_error(net_error_interrupted());
            return -1;
        }
    }
}

// The wait after a call that found no data or no room, for at most `limit_ms`
// since bytes last moved (0: no limit). Where the connection's calls wait
// themselves, that call has waited its slice already: only the time and a stop
// request are looked at.
int wait_after_call(kvr_socket* s, bool write, int limit_ms) {
    if (!s->calls_wait) return wait_socket_for(s, write, limit_ms);
    ++s->idle_slices;
    if (limit_ms > 0 && s->idle_slices * accept_slice_ms >= limit_ms) {
        net_set_last_error(net_error_timed_out());
        return -1;
    }
    if (kvr_stop_requested()) {
        net_set_last_error(net_error_interrupted());
        return -1;
    }
    return 0;
}

// The wait of one send or receive: s->timeout seconds, 0 meaning no limit.
int wait_socket(kvr_socket* s, bool write) { return wait_after_call(s, write, s->timeout * 1000); }

// What the connection's layer said about its last failure, when a layer failed.
thread_local bool layer_failed = false;
per_thread<std::string> layer_error_text;

// One receive that waits for data: bytes read, 0 when the peer closed, -1.
int64_t recv_some(kvr_socket* s, char* data, size_t length, int limit_ms = -1) {
    layer_failed = false;
    s->idle_slices = 0;
    for (;;) {
        bool want_write = false;
        int64_t n = s->layer ? s->layer->recv(data, length, &want_write)
                             : net_recv(s->socket, data, length);
        if (n != NET_WOULD_BLOCK) {
            layer_failed = n < 0 && s->layer;
            if (layer_failed) layer_error_text.get() = s->layer->error();
            return n;
        }
        int waited = limit_ms < 0 ? wait_socket(s, want_write) : wait_after_call(s, want_write, limit_ms);
        if (waited != 0) return -1;
    }
}

// The failure text of the socket call or of the connection's layer.
std::string transfer_error_text() {
    if (layer_failed) {
        layer_failed = false;
        return layer_error_text.get();
    }
    return net_error_text(take_socket_error());
}

// Grows the heap block by doubling until `length` bytes and a NUL fit.
void reserve_heap(kvr_socket* s, size_t length) {
    size_t size = s->heap_block.empty() ? heap_start_size : s->heap_block.size();
    while (size < length + 1) size *= 2;
    if (size != s->heap_block.size()) s->heap_block.resize(size);
    s->buffer = s->heap_block.data();
    s->buffer_kind = 1;
}

// A request enclosed in "<req>" ... "</req>" is read past short reads until its
// closing tag stands in the last 10 bytes.
bool request_unfinished(const char* payload, size_t length) {
    std::string_view text(payload, length);
    if (text.substr(0, 5) != "<req>") return false;
    size_t tail = length > 10 ? length - 10 : 0;
    return text.substr(tail).find("</req>") == std::string_view::npos;
}

int64_t read_failed() {
    set_error("KVR_TCP_READ() failed: %s", transfer_error_text().c_str());
    return -1;
}

int send_all(kvr_socket* s, const char* data, size_t length) {
    size_t sent = 0;
    layer_failed = false;
    s->idle_slices = 0;
    while (sent < length) {
        bool want_write = true;
        int64_t n = s->layer ? s->layer->send(data + sent, length - sent, &want_write)
                             : net_send(s->socket, data + sent, length - sent);
        if (n < 0 && n != NET_WOULD_BLOCK && s->layer) {
            layer_failed = true;
            layer_error_text.get() = s->layer->error();
        }
        if (n == NET_WOULD_BLOCK) {
            if (wait_socket(s, want_write) == 0) continue;
            n = -1;
        }
        if (n <= 0) {
            set_error("KVR_TCP_WRITE() failed: %s", transfer_error_text().c_str());
            return -1;
        }
        sent += static_cast<size_t>(n);
        s->idle_slices = 0;
    }
    return 0;
}

uint64_t read_le64(const unsigned char* bytes) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; i--) value = (value << 8) | bytes[i];
    return value;
}

void write_le64(uint64_t value, char* bytes) {
    for (int i = 0; i < 8; i++) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

// Cuts the line that ends at `line_feed` (and a carriage return before it) out of
// the buffer; reading continues after the line feed.
const char* take_line(kvr_socket* s, char* start, char* line_feed) {
    *line_feed = '\0';
    if (line_feed > start && line_feed[-1] == '\r') line_feed[-1] = '\0';
    s->next_line = line_feed + 1;
    return start;
}

char* find_line_feed(char* from, char* end) {
    return static_cast<char*>(memchr(from, '\n', static_cast<size_t>(end - from)));
}

// The rest of the stream after the last line feed, handed out once as the last line.
const char* last_line(kvr_socket* s, size_t length) {
    if (length == 0) return nullptr;
    s->buffer[length] = '\0';
    s->received_length = length;
    s->next_line = nullptr;
    return s->buffer;
}

// The numeric text of the accepted connection's peer, empty when it has none.
const char* peer_text(kvr_socket* s) {
    if (!s->peer.text_made) {
        net_address address;
        memcpy(address.storage, s->peer.address, s->peer.address_length);
        address.length = s->peer.address_length;
        if (net_numeric_host(address, s->peer.text, sizeof(s->peer.text)) != 0) s->peer.text[0] = '\0';
        s->peer.text_made = true;
    }
    return s->peer.text;
}

// An IPv4 address in its plain form, four decimal numbers 0 to 255 without
// leading zeros: what the resolver would give for it, without asking it. Any
// other text (a leading zero reads as octal there) goes to the resolver.
bool plain_ipv4(const char* text, kvr_ip_address* ip) {
    const char* p = text;
    for (int part = 0; part < 4; part++) {
        if (part > 0 && *p++ != '.') return false;
        if (*p < '0' || *p > '9') return false;
        if (*p == '0' && p[1] >= '0' && p[1] <= '9') return false;
        unsigned value = 0;
        for (int digits = 0; *p >= '0' && *p <= '9'; digits++, p++) {
            if (digits == 3) return false;
            value = value * 10 + static_cast<unsigned>(*p - '0');
        }
        if (value > 255) return false;
        ip->bytes[part] = static_cast<unsigned char>(value);
    }
    if (*p != '\0') return false;
    ip->family = 4;
    return true;
}

// One connection as the caller asked for it: the socket type, the optional
// source address, the peer as named (for the messages) and the timeout.
struct connect_request {
    int type;
    const char* source_ip;
    const char* host;
    unsigned short port;
    int timeout;
};

int connect_one(kvr_socket* s, const net_address& target, const connect_request& request) {
    const char* source_ip = request.source_ip;
    const char* host = request.host;
    const unsigned short port = request.port;
    s->socket = net_socket(target);
    if (s->socket == KVR_SOCKET_INVALID) {
        set_error("cannot create socket [[%s]:%d]: %s", host, port, net_error_text(take_socket_error()).c_str());
        return -1;
    }
    if (source_ip != nullptr) {
        // The source is resolved for the family of this target, so that an IPv4
        // SourceIP passes over the IPv6 addresses of a host and binds for its IPv4 ones.
        net_resolve_hints hints;
        hints.family = target.family;
        hints.type = request.type;
        hints.numeric_host = true;
        std::vector<net_address> source;
        if (current_resolver(source_ip, nullptr, hints, &source) != 0 || source.empty()) {
            set_error("invalid source IP address [%s]", source_ip);
            kvr_tcp_close(s);
            return -1;
        }
        if (net_bind(s->socket, source.front()) != 0) {
            set_error("bind() failed: %s", net_error_text(take_socket_error()).c_str());
            kvr_tcp_close(s);
            return -1;
        }
    }
    s->timeout = request.timeout;
    int rc = net_connect(s->socket, target);
    if (rc == NET_IN_PROGRESS) rc = wait_socket(s, true) == 0 ? net_connect_result(s->socket) : -1;
    if (rc != 0) {
        set_error("cannot connect to [[%s]:%d]: %s", host, port, net_error_text(take_socket_error()).c_str());
        kvr_tcp_close(s);
        return -1;
    }
    return 0;
}

// Tries the resolved addresses in order until one connects: a name that resolves
// to ::1 first must still reach a server that listens on IPv4 only.
int connect_common(kvr_socket* s, int type, const char* source_ip, const char* host, unsigned short port,
                   int timeout) {
    clear_object(s);
    if (start_layer() != 0) return -1;
    std::string service = format_string("%u", static_cast<unsigned>(port));
    net_resolve_hints hints;
    hints.type = type;
    std::vector<net_address> targets;
    if (current_resolver(host, service.c_str(), hints, &targets) != 0 || targets.empty()) {
        set_error("cannot resolve [%s]", host);
        return -1;
    }
    const connect_request request{type, source_ip, host, port, timeout};
    for (const net_address& target : targets)
        if (connect_one(s, target, request) == 0) return 0;
    return -1;
}

}  // namespace

net_resolve_function net_set_resolver(net_resolve_function function) {
    net_resolve_function previous = current_resolver;
    current_resolver = function != nullptr ? function : net_resolve;
    return previous;
}


kvr_socket::kvr_socket() {
    for (kvr_socket_handle& h : listening) h = KVR_SOCKET_INVALID;
    static_buffer[0] = '\0';
}

kvr_socket::~kvr_socket() {
    kvr_tcp_close(this);
    if (accept_waiter != KVR_SOCKET_INVALID) net_accept_waiter_close(accept_waiter);
}

kvr_socket::kvr_socket(const kvr_socket& other) : kvr_socket() { *this = other; }

kvr_socket& kvr_socket::operator=(const kvr_socket& other) {
    if (this == &other) return *this;
    clear_object(this);
    listening_count = other.listening_count;
    memcpy(listening, other.listening, sizeof(listening));
    listen_owner = other.listen_owner;
    timeout = other.timeout;
    return *this;
}

const char* kvr_tcp_error() { return error_text; }

void kvr_tcp_set_error(const std::string& text) { set_error("%s", text.c_str()); }

int kvr_tcp_last_error_interrupted() { return net_error_is_interrupted(last_socket_error) ? 1 : 0; }

bool kvr_tcp_last_error_timed_out() { return last_socket_error == net_error_timed_out(); }

bool kvr_ip_address_matches(const kvr_ip_address& allowed, const kvr_ip_address& peer) {
    static const unsigned char compatible[12] = {0};
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    auto embeds = [](const kvr_ip_address& v6, const kvr_ip_address& v4) {
        return (memcmp(v6.bytes, compatible, 12) == 0 || memcmp(v6.bytes, mapped, 12) == 0) &&
               memcmp(v6.bytes + 12, v4.bytes, 4) == 0;
    };
    if (allowed.family == 4 && peer.family == 4) return memcmp(allowed.bytes, peer.bytes, 4) == 0;
    if (allowed.family == 6 && peer.family == 6) return memcmp(allowed.bytes, peer.bytes, 16) == 0;
    if (allowed.family == 4 && peer.family == 6) return embeds(peer, allowed);
    if (allowed.family == 6 && peer.family == 4) return embeds(allowed, peer);
    return false;
}

int kvr_tcp_connect(kvr_socket* s, const char* source_ip, const char* host, unsigned short port, int timeout) {
    return connect_common(s, NET_STREAM, source_ip, host, port, timeout);
}

int kvr_udp_connect(kvr_socket* s, const char* source_ip, const char* host, unsigned short port, int timeout) {
    return connect_common(s, NET_DATAGRAM, source_ip, host, port, timeout);
}

const std::vector<std::string>& kvr_tcp_listen_skipped() { return listen_skipped.get(); }

int kvr_tcp_listen(kvr_socket* s, const char* listen_ip, unsigned short port) {
    clear_object(s);
    listen_skipped.get().clear();
    if (start_layer() != 0) return -1;
    std::string port_text = format_string("%hu", port);
    net_resolve_hints hints;
    hints.type = NET_STREAM;
    hints.numeric_host = true;
    hints.passive = true;

    std::vector<std::string> elements;
    if (listen_ip != nullptr)
        for (std::string_view element : split_list(listen_ip, ',')) elements.emplace_back(element);
    size_t passes = listen_ip != nullptr ? elements.size() : 1;

    // Destroying the set on any failure closes every socket opened so far.
    auto set = std::make_shared<kvr_listen_set>();
    for (size_t i = 0; i < passes; i++) {
        const char* address = listen_ip != nullptr ? elements[i].c_str() : nullptr;
        const char* shown = address != nullptr ? address : "-";
        std::vector<net_address> results;
        int rc = current_resolver(address, port_text.c_str(), hints, &results);
        if (rc != 0) {
            set_error("cannot resolve address [[%s]:%s]: [%d] %s", shown, port_text.c_str(), rc,
                      net_resolver_error_text(rc).c_str());
            return -1;
        }
        for (const net_address& a : results) {
            if (set->handles.size() >= KVR_MAX_LISTEN_SOCKETS) {
                set_error("not enough space for socket [[%s]:%s]", shown, port_text.c_str());
                return -1;
            }
            if (a.family != NET_FAMILY_IPV4 && a.family != NET_FAMILY_IPV6) continue;
            unique_socket owned(net_socket(a));
            kvr_socket_handle h = owned.get();
            if (!owned) {
                int code = take_socket_error();
                set_error("socket() for [[%s]:%s] failed: %s", shown, port_text.c_str(), net_error_text(code).c_str());
                if (!net_error_is_address_family(code)) return -1;
                listen_skipped.get().emplace_back(error_text);
                continue;
            }
            // One socket per family on every system: a dual-stack IPv6 socket would
            // take the IPv4 port as well where the system's default allows it.
            if (a.family == NET_FAMILY_IPV6) net_set_ipv6_only(h);
            if (net_set_reuse_address(h) != 0)
                set_error("setsockopt() with SO_REUSEADDR for [[%s]:%s] failed: %s", shown, port_text.c_str(),
                          net_error_text(take_socket_error()).c_str());
            if (net_bind(h, a) != 0) {
                int code = take_socket_error();
                set_error("bind() for [[%s]:%s] failed: %s", shown, port_text.c_str(), net_error_text(code).c_str());
                if (!net_error_is_address_in_use(code)) return -1;
                listen_skipped.get().emplace_back(error_text);
                continue;
            }
            if (net_listen(h, -1) != 0) {
                set_error("listen() for [[%s]:%s] failed: %s", shown, port_text.c_str(),
                          net_error_text(take_socket_error()).c_str());
                return -1;
            }
            set->handles.push_back(std::move(owned));
        }
    }
    if (set->handles.empty()) {
        set_error("kvr_tcp_listen() fatal error: unable to serve on any address [[%s]:%hu]",
                  listen_ip != nullptr ? listen_ip : "-", port);
        return -1;
    }
    std::vector<kvr_socket_handle> listening;
    for (const unique_socket& h : set->handles) listening.push_back(h.get());
    if (net_listen_event_create(listening.data(), static_cast<int>(listening.size()), &set->event,
                                &set->calls_wait) != 0) {
        set_error("WSAEventSelect() failed: %s", net_error_text(take_socket_error()).c_str());
        return -1;
    }
    s->listening_count = static_cast<int>(set->handles.size());
    for (int i = 0; i < s->listening_count; i++) s->listening[i] = set->handles[static_cast<size_t>(i)].get();
    s->listen_owner = std::move(set);
    return 0;
}

int kvr_tcp_accept(kvr_socket* s) {
    kvr_tcp_close_accepted(s);
    if (start_layer() != 0) return -1;
    kvr_socket_handle waiting[select_limit];
    int count = 0;
    for (int i = 0; i < s->listening_count && count < select_limit; i++) {
        bool seen = false;
        for (int j = 0; j < count; j++) seen = seen || waiting[j] == s->listening[i];
        if (!seen) waiting[count++] = s->listening[i];
    }
    if (count == 0) {
        set_error("select() failed: %s", "no listening socket");
        return -1;
    }
    // Each connection wakes one waiting listener; the waits are cut into
    // seconds so that a stop request ends them.
    kvr_socket_handle event = s->listen_owner ? s->listen_owner->event : KVR_SOCKET_INVALID;
    const bool calls_wait = s->listen_owner && s->listen_owner->calls_wait;
    for (;;) {
        int rc = net_wait_accept(&s->accept_waiter, event, waiting, count, 1000);
        if (rc < 0) {
            set_error("select() failed: %s", net_error_text(take_socket_error()).c_str());
            return -1;
        }
        if (rc == 0) {
            if (!kvr_stop_requested()) continue;
            net_set_last_error(net_error_interrupted());
            set_error("accept() failed: %s", net_error_text(take_socket_error()).c_str());
            return -1;
        }
        // The sockets are non-blocking: one that another listener emptied first
        // is passed over.
        for (int i = 0; i < count; i++) {
            bool none = false;
            net_address peer;
            kvr_socket_handle h = net_accept(waiting[i], calls_wait, &none, &peer);
            if (none) continue;
            if (h == KVR_SOCKET_INVALID) {
                int code = take_socket_error();
                set_error("accept() failed: %s", net_error_text(code).c_str());
                return net_error_is_connection_aborted(code) ? KVR_TCP_ACCEPT_ABORTED : -1;
            }
            if (count > 1) net_pass_accept_on(event);
            last_socket_error = 0;
            s->saved_socket = s->socket;
            s->socket = h;
            s->accepted = 1;
            s->calls_wait = calls_wait && net_accepted_calls_wait();
            s->idle_slices = 0;
            s->peer.known = true;
            s->peer.ip = peer.ip;
            if (peer.length <= sizeof(s->peer.address)) {
                memcpy(s->peer.address, peer.storage, peer.length);
                s->peer.address_length = peer.length;
            } else if (net_numeric_host(peer, s->peer.text, sizeof(s->peer.text)) != 0) {
                s->peer.text[0] = '\0';
            }
            s->peer.text_made = peer.length > sizeof(s->peer.address);
            return 0;
        }
        // Nothing taken: where the accept itself waits, its slice has passed.
        if (kvr_stop_requested()) {
            net_set_last_error(net_error_interrupted());
            set_error("accept() failed: %s", net_error_text(take_socket_error()).c_str());
            return -1;
        }
    }
}

void kvr_tcp_unblock_listeners(kvr_socket* s) {
    for (int i = 0; i < s->listening_count; i++) net_unblock_accept(s->listening[i]);
}

void kvr_tcp_close_accepted(kvr_socket* s) {
    if (!s->accepted) return;
    // Unread input would turn the close into a reset; once a request was read,
    // the close alone ends the connection as cleanly.
    s->layer.reset();
    if (!s->request_read) net_shutdown(s->socket);
    net_close(s->socket);
    s->peer = kvr_peer();
    s->request_read = false;
    s->calls_wait = false;
    s->socket = s->saved_socket;
    s->saved_socket = KVR_SOCKET_INVALID;
    s->accepted = 0;
}

const char* kvr_tcp_peer_ip(kvr_socket* s) {
    thread_local char peer[64];
    if (s->peer.known && peer_text(s)[0] != '\0') {
        copy_bounded(peer, s->peer.text, sizeof(peer));
        return peer;
    }
    net_address address;
    if (net_peer_address(s->socket, &address) != 0) {
        std::string text = net_error_text(take_socket_error());
        set_error("connection rejected, getpeername() failed: %s", text.c_str());
        log_write(LOG_LEVEL_WARNING, "Cannot get socket IP address: %s", text.c_str());
        copy_bounded(peer, "unknown IP", sizeof(peer));
        return peer;
    }
    int rc = net_numeric_host(address, peer, sizeof(peer));
    if (rc != 0) {
        std::string text = net_resolver_error_text(rc);
        set_error("connection rejected, getnameinfo() failed: %s", text.c_str());
        log_write(LOG_LEVEL_WARNING, "Cannot get socket IP address: %s", text.c_str());
        copy_bounded(peer, "unknown IP", sizeof(peer));
    }
    return peer;
}

int kvr_tcp_peek_byte(kvr_socket* s, int timeout, unsigned char* byte) {
    for (;;) {
        char c = 0;
        int64_t n = net_peek(s->socket, &c, 1);
        if (n == 1) {
            *byte = static_cast<unsigned char>(c);
            return 1;
        }
        if (n == 0) return 0;
        if (n == NET_WOULD_BLOCK && wait_after_call(s, false, timeout * 1000) == 0) continue;
        set_error("KVR_TCP_READ() failed: %s", net_error_text(take_socket_error()).c_str());
        return -1;
    }
}

int kvr_tcp_calls_return_at_once(kvr_socket* s) {
    if (!s->calls_wait) return 0;
    if (net_set_non_blocking(s->socket) != 0) {
        set_error("fcntl() failed: %s", net_error_text(take_socket_error()).c_str());
        return -1;
    }
    s->calls_wait = false;
    return 0;
}

int kvr_tcp_wait(kvr_socket* s, bool write, int milliseconds) {
    if (wait_socket_for(s, write, milliseconds) == 0) return 0;
    set_error("%s", net_error_text(take_socket_error()).c_str());
    return -1;
}

int64_t kvr_tcp_read_some(kvr_socket* s, char* data, size_t length, int milliseconds) {
    int64_t n = recv_some(s, data, length, milliseconds > 0 ? milliseconds : 1);
    if (n < 0) read_failed();
    return n;
}

int kvr_tcp_check_peer(kvr_socket* s, const char* allowed_hosts, int allow_if_empty) {
    if (allow_if_empty == 1 && (allowed_hosts == nullptr || *allowed_hosts == '\0')) return 0;
    if (start_layer() != 0) return -1;
    // The accept told the peer already; only a connection made otherwise asks.
    net_address peer;
    if (s->peer.known) {
        peer.ip = s->peer.ip;
    } else if (net_peer_address(s->socket, &peer) != 0) {
        set_error("connection rejected, getpeername() failed: %s", net_error_text(take_socket_error()).c_str());
        return -1;
    }
    const char* list = allowed_hosts != nullptr ? allowed_hosts : "";
    char work[allowed_hosts_area];
    copy_bounded(work, list, sizeof(work));

    net_resolve_hints any;  // names allowed: they are looked up at every connection
    std::vector<net_address> resolved;
    for (char* piece = work; piece != nullptr;) {
        char* comma = strchr(piece, ',');
        if (comma != nullptr) *comma = '\0';
        // An empty element names no address (so a list that ends in a comma is
        // read as if the comma were not there); elements that do not resolve
        // are skipped.
        kvr_ip_address plain;
        if (*piece != '\0' && plain_ipv4(piece, &plain)) {
            if (kvr_ip_address_matches(plain, peer.ip)) return 0;
        } else if (*piece != '\0' && current_resolver(piece, nullptr, any, &resolved) == 0) {
            for (const net_address& a : resolved)
                if (kvr_ip_address_matches(a.ip, peer.ip)) return 0;
        }
        piece = comma != nullptr ? comma + 1 : nullptr;
    }

    if (s->peer.known && peer_text(s)[0] != '\0')
        set_error("connection from \"%s\" rejected, allowed hosts: \"%s\"", s->peer.text, list);
    else if (!s->peer.known && net_numeric_host(peer, work, sizeof(work)) == 0)
        set_error("connection from \"%s\" rejected, allowed hosts: \"%s\"", work, list);
    else
        set_error("connection rejected, allowed hosts: \"%s\"", list);
    return -1;
}

int kvr_tcp_send(kvr_socket* s, const char* data, size_t length, int flags, int timeout) {
    if (start_layer() != 0) return -1;
    if (timeout != 0) s->timeout = timeout;
    if (!(flags & KVR_TCP_FRAMED)) return send_all(s, data, length);

    char prefix[frame_prefix_size];
    memcpy(prefix, frame_header, frame_header_size);
    write_le64(length, prefix + frame_header_size);
    if (length <= single_send_limit) {
        std::string frame(prefix, frame_prefix_size);
        frame.append(data, length);
        return send_all(s, frame.data(), frame.size());
    }
    if (send_all(s, prefix, frame_prefix_size) != 0) return -1;
    return send_all(s, data, length);
}

int64_t kvr_tcp_recv(kvr_socket* s, int flags, int timeout, bool* was_framed) {
    if (was_framed != nullptr) *was_framed = false;
    if (start_layer() != 0) return -1;
    if (timeout != 0) s->timeout = timeout;
    release_heap(s);
    s->next_line = nullptr;
    s->received_length = 0;
    s->static_buffer[0] = '\0';

    char* area = s->static_buffer;
    bool to_end = (flags & KVR_TCP_READ_TO_END) != 0;
    bool framed = false;
    uint64_t expected = KVR_MAX_UNFRAMED_SIZE;
    size_t length = 0;

    // The first read takes what the area holds, so that a small framed message
    // usually arrives whole in one call.
    int64_t n = recv_some(s, area, static_data_size);
    if (n < 0) return read_failed();
    length = static_cast<size_t>(n);
    if (length >= frame_header_size && memcmp(area, frame_header, frame_header_size) == 0) {
        while (length < frame_prefix_size) {
            int64_t r = recv_some(s, area + length, static_data_size - length);
            if (r < 0) return read_failed();
            if (r == 0) {
                set_error("KVR_TCP_READ() failed: connection closed by peer inside the message header");
                return -1;
            }
            length += static_cast<size_t>(r);
        }
        expected = read_le64(reinterpret_cast<const unsigned char*>(area + frame_header_size));
        // Checked before any more payload is read; the caller closes the
        // connection and the rest is never drained.
        if (expected > KVR_MAX_MESSAGE_SIZE) {
            log_write(LOG_LEVEL_WARNING,
                      "Message size %" PRIu64 " from %s exceeds the maximum size %" PRIu64 " bytes. Message ignored.",
                      expected, kvr_tcp_peer_ip(s), KVR_MAX_MESSAGE_SIZE);
            return -1;
        }
        length -= frame_prefix_size;
        memmove(area, area + frame_prefix_size, length);
        framed = true;
        to_end = true;
    }

    uint64_t received = length;  // bytes taken from the stream, NUL bytes included
    bool closed = n == 0;
    bool early_end = !framed && (to_end ? n == 0 : n < static_cast<int64_t>(frame_header_size));
    // An unframed message that came in a short read is complete, unless it is
    // an enclosed request whose closing tag is still missing.
    if (!framed && !to_end && length < static_data_size && !request_unfinished(area, length)) early_end = true;
    // A line feed at the end of the first read ends nothing: a message read to
    // the end ends at the peer's close, an enclosed request at "</req>".
    if (!early_end && length < expected) {
        size_t room = static_data_size - length;
        while (room > 0) {
            int64_t r = recv_some(s, area + length, room);
            if (r < 0) return read_failed();
            if (r == 0) {
                closed = true;
                break;
            }
            bool short_read = static_cast<size_t>(r) < room;
            length += static_cast<size_t>(r);
            received += static_cast<uint64_t>(r);
            room -= static_cast<size_t>(r);
            if (length >= expected) break;
            if (!to_end && short_read && !request_unfinished(area, length)) break;
        }
    }

    if (length == static_data_size) {
        reserve_heap(s, heap_start_size - 1);
        memcpy(s->buffer, area, length);
        s->buffer[length] = '\0';
        while (received < expected) {
            int64_t r = recv_some(s, area, KVR_STATIC_BUFFER_SIZE);
            if (r < 0) return read_failed();
            if (r == 0) {
                closed = true;
                break;
            }
            received += static_cast<uint64_t>(r);
            // Messages are text: a chunk is kept up to its first NUL byte.
            size_t keep = static_cast<size_t>(r);
            if (const void* nul = memchr(area, '\0', keep)) keep = static_cast<size_t>(static_cast<const char*>(nul) - area);
            reserve_heap(s, length + keep);
            memcpy(s->buffer + length, area, keep);
            length += keep;
            s->buffer[length] = '\0';
            if (!to_end && static_cast<size_t>(r) < static_data_size && !request_unfinished(s->buffer, length)) break;
        }
    }

    // A frame cut short would hand a truncated request to its reader.
    if (framed && closed && received < expected) {
        set_error("KVR_TCP_READ() failed: connection closed by peer after %" PRIu64 " of %" PRIu64 " bytes", received,
                  expected);
        return -1;
    }
    s->buffer[length] = '\0';
    s->received_length = length;
    s->request_read = true;
    if (was_framed != nullptr) *was_framed = framed;
    return static_cast<int64_t>(length);
}

const char* kvr_tcp_recv_line(kvr_socket* s) {
    if (start_layer() != 0) return nullptr;
    char* end = s->buffer + s->received_length;
    if (s->next_line != nullptr) {
        if (char* lf = find_line_feed(s->next_line, end)) return take_line(s, s->next_line, lf);
    }

    // Keep the unread rest at the start of the static area and read behind it.
    size_t rest = s->next_line != nullptr ? static_cast<size_t>(end - s->next_line) : 0;
    if (rest > static_data_size) rest = static_data_size;
    if (rest > 0) memmove(s->static_buffer, s->next_line, rest);
    release_heap(s);
    s->next_line = nullptr;
    s->received_length = rest;
    s->static_buffer[rest] = '\0';

    size_t length = rest;
    if (length < static_data_size) {
        int64_t r = recv_some(s, s->static_buffer + length, static_data_size - length);
        if (r < 0) {
            read_failed();
            return nullptr;
        }
        if (r == 0) return last_line(s, length);
        length += static_cast<size_t>(r);
    }
    s->static_buffer[length] = '\0';
    s->received_length = length;
    if (char* lf = find_line_feed(s->static_buffer, s->static_buffer + length))
        return take_line(s, s->static_buffer, lf);

    // A long line: collect chunks on the heap, keeping at most line_limit - 1 bytes
    // of the line itself but everything after its line feed.
    reserve_heap(s, heap_start_size - 1);
    memcpy(s->buffer, s->static_buffer, length);
    s->buffer[length] = '\0';
    bool dropped = false;
    char chunk[KVR_STATIC_BUFFER_SIZE];
    for (;;) {
        int64_t r = recv_some(s, chunk, static_data_size);
        if (r < 0) {
            read_failed();
            return nullptr;
        }
        if (r == 0) return last_line(s, length);
        size_t got = static_cast<size_t>(r);
        const char* lf = find_line_feed(chunk, chunk + got);
        size_t before = lf != nullptr ? static_cast<size_t>(lf - chunk) : got;
        size_t line_end = 0;  // offset of the line feed in the buffer
        if (!dropped && length + got < line_limit) {
            reserve_heap(s, length + got);
            memcpy(s->buffer + length, chunk, got);
            line_end = length + before;
            length += got;
        } else {
            size_t fits = length < line_limit - 1 ? line_limit - 1 - length : 0;
            size_t keep = before < fits ? before : fits;
            if (keep < before) dropped = true;
            size_t tail = lf != nullptr ? got - before : 0;
            reserve_heap(s, length + keep + tail);
            memcpy(s->buffer + length, chunk, keep);
            length += keep;
            line_end = length;
            memcpy(s->buffer + length, chunk + before, tail);
            length += tail;
        }
        s->buffer[length] = '\0';
        s->received_length = length;
        if (lf != nullptr) return take_line(s, s->buffer, s->buffer + line_end);
    }
}


void kvr_tcp_close(kvr_socket* s) {
    kvr_tcp_close_accepted(s);
    s->layer.reset();
    release_heap(s);
    s->next_line = nullptr;
    close_handle(&s->socket);
}

int kvr_udp_send(kvr_socket* s, const char* data, size_t length, int timeout) {
    if (start_layer() != 0) return -1;
    if (timeout != 0) s->timeout = timeout;
    int64_t n;
    while ((n = net_send_to(s->socket, data, length, nullptr)) == NET_WOULD_BLOCK)
        if (wait_socket(s, true) != 0) break;
    if (n < 0) {
        set_error("sendto() failed: %s", net_error_text(take_socket_error()).c_str());
        return -1;
    }
    return 0;
}

int kvr_udp_recv(kvr_socket* s, int timeout) {
    if (start_layer() != 0) return -1;
    release_heap(s);
    s->next_line = nullptr;
    if (timeout != 0) s->timeout = timeout;
    std::vector<char> datagram(datagram_limit + 1);
    int64_t n;
    while ((n = net_recv_from(s->socket, datagram.data(), datagram_limit, nullptr)) == NET_WOULD_BLOCK)
        if (wait_socket(s, false) != 0) break;
    if (n < 0) {
        set_error("recvfrom() failed: %s", net_error_text(take_socket_error()).c_str());
        return -1;
    }
    size_t length = static_cast<size_t>(n);
    if (length < KVR_STATIC_BUFFER_SIZE) {
        memcpy(s->static_buffer, datagram.data(), length);
    } else {
        datagram.resize(length + 1);
        s->heap_block.swap(datagram);
        s->buffer = s->heap_block.data();
        s->buffer_kind = 1;
    }
    s->buffer[length] = '\0';
    s->received_length = length;
    return 0;
}
