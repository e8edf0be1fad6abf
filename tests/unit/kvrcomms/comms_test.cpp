// The transport against a peer on loopback: the peer side runs on its own thread
// (or is the socket layer itself when raw bytes matter), every wait is bounded by
// a socket timeout of a few seconds.
#include "kvrcomms/comms.h"

#include <gtest/gtest.h>

#include <atomic>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kvrcomms/comms_socket.h"
#include "threads/threads.h"

namespace {

constexpr int kTimeout = 3;

std::string bytes(const char* data, size_t size) { return std::string(data, size); }

unsigned short listen_port(const kvr_socket& s, int index = 0) {
    net_address a;
    if (net_local_address(s.listening[index], &a) != 0) return 0;
    return a.port;
}

// A port that nothing listens on right now.
unsigned short free_port() {
    kvr_socket s;
    if (kvr_tcp_listen(&s, "127.0.0.1", 0) != 0) return 0;
    return listen_port(s);
}

bool have_ipv6_loopback() {
    kvr_socket s;
    return kvr_tcp_listen(&s, "::1", 0) == 0;
}

std::string payload_of(const kvr_socket& s) { return std::string(s.buffer, s.received_length); }

// A listener with one accepted connection from `client`.
struct loopback_pair {
    kvr_socket listener;
    kvr_socket client;

    ::testing::AssertionResult open(const char* address = "127.0.0.1") {
        if (kvr_tcp_listen(&listener, address, 0) != 0) return ::testing::AssertionFailure() << kvr_tcp_error();
        if (kvr_tcp_connect(&client, nullptr, address, listen_port(listener), kTimeout) != 0)
            return ::testing::AssertionFailure() << kvr_tcp_error();
        if (kvr_tcp_accept(&listener) != 0) return ::testing::AssertionFailure() << kvr_tcp_error();
        return ::testing::AssertionSuccess();
    }
};

// Sends each segment on its own, with a pause between them so that the reader
// sees them apart, then closes the client end if asked to.
void send_segments(kvr_socket* client, const std::vector<std::string>& segments, bool close_after) {
    for (size_t i = 0; i < segments.size(); i++) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(40));
        kvr_tcp_send(client, segments[i].data(), segments[i].size(), 0, kTimeout);
    }
    if (close_after) kvr_tcp_close(client);
}

// Reads raw bytes until the peer closes or `limit` bytes have arrived.
std::string read_raw(kvr_socket_handle h, size_t limit) {
    std::string out;
    char chunk[4096];
    while (out.size() < limit) {
        int64_t n = net_recv(h, chunk, sizeof(chunk));
        if (n == NET_WOULD_BLOCK && net_wait(h, false, kTimeout * 1000) == 1) continue;
        if (n <= 0) break;
        out.append(chunk, static_cast<size_t>(n));
    }
    return out;
}

std::string frame_prefix(uint64_t length) {
    std::string p("KVRD\x01", 5);
    for (int i = 0; i < 8; i++) p += static_cast<char>((length >> (8 * i)) & 0xff);
    return p;
}

TEST(CommsFraming, SendWritesHeaderVersionAndLittleEndianLength) {
    const std::string big(100000, 'x');
    const struct {
        const char* name;
        std::string payload;
        std::string prefix;
    } cases[] = {
        {"key", "agent.ping", bytes("KVRD\x01\x0a\x00\x00\x00\x00\x00\x00\x00", 13)},
        {"empty", "", bytes("KVRD\x01\x00\x00\x00\x00\x00\x00\x00\x00", 13)},
        {"300 bytes", std::string(300, 'y'), bytes("KVRD\x01\x2c\x01\x00\x00\x00\x00\x00\x00", 13)},
        {"100000 bytes", big, bytes("KVRD\x01\xa0\x86\x01\x00\x00\x00\x00\x00", 13)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        loopback_pair pair;
        ASSERT_TRUE(pair.open());
        std::thread peer([&] {
            EXPECT_EQ(0, kvr_tcp_send(&pair.client, c.payload.data(), c.payload.size(), KVR_TCP_FRAMED, kTimeout));
            kvr_tcp_close(&pair.client);
        });
        std::string wire = read_raw(pair.listener.socket, 13 + c.payload.size() + 1);
        peer.join();
        EXPECT_EQ(c.prefix + c.payload, wire);
    }
}

TEST(CommsFraming, UnframedSendWritesTheBytesAsTheyAre) {
    loopback_pair pair;
    ASSERT_TRUE(pair.open());
    std::thread peer([&] {
        EXPECT_EQ(0, kvr_tcp_send(&pair.client, "agent.ping\n", 11, 0, kTimeout));
        kvr_tcp_close(&pair.client);
    });
    std::string wire = read_raw(pair.listener.socket, 100);
    peer.join();
    EXPECT_EQ("agent.ping\n", wire);
}

struct recv_case {
    const char* name;
    std::vector<std::string> segments;
    bool close_after;
    int flags;
    int64_t result;
    std::string payload;  // when the receive succeeds
    int buffer_kind;      // when the receive succeeds
    const char* error;    // start of the error text when it fails
};

void run_recv_case(const recv_case& c, bool framed) {
    SCOPED_TRACE(c.name);
    loopback_pair pair;
    ASSERT_TRUE(pair.open());
    std::thread peer(send_segments, &pair.client, c.segments, c.close_after);
    bool got_framed = !framed;
    int64_t rc = kvr_tcp_recv(&pair.listener, c.flags, kTimeout, &got_framed);
    std::string error = kvr_tcp_error();
    peer.join();
    ASSERT_EQ(c.result, rc) << error;
    if (rc < 0) {
        EXPECT_EQ(0u, error.rfind(c.error, 0)) << error;
        return;
    }
    EXPECT_EQ(framed, got_framed);
    EXPECT_EQ(c.payload, payload_of(pair.listener));
    EXPECT_EQ('\0', pair.listener.buffer[pair.listener.received_length]);
    EXPECT_EQ(c.buffer_kind, pair.listener.buffer_kind);
}

TEST(CommsRecv, FramedMessages) {
    const std::string exact(2047, 'e');
    const std::string large(100000, 'l');
    const recv_case cases[] = {
        {"one segment", {frame_prefix(10) + "agent.ping"}, false, 0, 10, "agent.ping", 0, nullptr},
        {"split in five segments",
         {"KVRD\x01", frame_prefix(10).substr(5), "agent", ".pi", "ng"}, false, 0, 10, "agent.ping", 0, nullptr},
        {"empty payload", {frame_prefix(0)}, false, 0, 0, "", 0, nullptr},
        // Fills the static area exactly: moves to the heap without another read
        // (another read would wait for the timeout, the peer stays silent).
        {"2047 bytes", {frame_prefix(2047) + exact}, false, 0, 2047, exact, 1, nullptr},
        {"100000 bytes in segments", {frame_prefix(100000) + large.substr(0, 30000), large.substr(30000)}, false, 0,
         100000, large, 1, nullptr},
        {"line feed inside the payload", {frame_prefix(8) + "a\nb\nc\nd\n"}, false, 0, 8, "a\nb\nc\nd\n", 0, nullptr},
        {"peer closes mid-frame", {frame_prefix(100) + std::string(40, 'p')}, true, 0, -1, "", 0,
         "KVR_TCP_READ() failed: connection closed by peer after 40 of 100 bytes"},
        {"peer closes mid-frame on the heap", {frame_prefix(10000), std::string(5000, 'p')}, true, 0, -1, "", 0,
         "KVR_TCP_READ() failed: connection closed by peer after 5000 of 10000 bytes"},
        {"peer closes right after the length", {frame_prefix(3)}, true, 0, -1, "", 0,
         "KVR_TCP_READ() failed: connection closed by peer after 0 of 3 bytes"},
        // The largest announced length is accepted: the receive reads until the peer closes.
        {"128 MiB announced", {frame_prefix(134217728) + "hello"}, true, 0, -1, "", 0,
         "KVR_TCP_READ() failed: connection closed by peer after 5 of 134217728 bytes"},
    };
    for (const auto& c : cases) run_recv_case(c, true);
}

TEST(CommsRecv, UnframedMessages) {
    const std::string medium(3000, 'm');
    const std::string first_segment = std::string(2046, 'a') + "\n";
    const std::string large(50000, 'L');
    const recv_case cases[] = {
        // The first read takes 5 bytes, the second (short) read the rest.
        {"key and line feed", {"agent.ping\n"}, false, 0, 11, "agent.ping\n", 0, nullptr},
        {"four bytes end the message", {"ping"}, false, 0, 4, "ping", 0, nullptr},
        {"five bytes ending in a line feed", {"ping\n"}, false, 0, 5, "ping\n", 0, nullptr},
        {"<req> read until </req>",
         {"<req>", "<key>", "agent.", "ping", "</key>", "</req>"}, false, 0, 32, "<req><key>agent.ping</key></req>", 0,
         nullptr},
        {"3000 bytes at once", {medium}, false, 0, 3000, medium, 1, nullptr},
        {"to the end", {"abc", "def"}, true, KVR_TCP_READ_TO_END, 6, "abcdef", 0, nullptr},
        {"to the end, nothing sent", {}, true, KVR_TCP_READ_TO_END, 0, "", 0, nullptr},
        {"to the end, 50000 bytes", {large.substr(0, 1000), large.substr(1000)}, true, KVR_TCP_READ_TO_END, 50000,
         large, 1, nullptr},
        {"peer closes at once", {}, true, 0, 0, "", 0, nullptr},
        // A line feed at the end of a segment ends neither a message read to the
        // end nor an enclosed request: only the close, or "</req>", does.
        {"to the end, a segment ending in a line feed", {"abc\n", "def"}, true, KVR_TCP_READ_TO_END, 7, "abc\ndef", 0,
         nullptr},
        {"to the end, a full first segment ending in a line feed", {first_segment, std::string(10, 'b')}, true,
         KVR_TCP_READ_TO_END, 2057, first_segment + std::string(10, 'b'), 1, nullptr},
        {"<req> with a line feed before </req>", {"<req>\n", "<key>agent.ping</key>", "</req>"}, false, 0, 33,
         "<req>\n<key>agent.ping</key></req>", 0, nullptr},
    };
    for (const auto& c : cases) run_recv_case(c, false);
}

TEST(CommsRecv, LongRequestEnclosedInReqOnTheHeap) {
    std::string body = "<req>" + std::string(4000, 'k') + "</req>";
    recv_case c{"long <req>", {body.substr(0, 2500), body.substr(2500, 1000), body.substr(3500)}, false, 0,
                static_cast<int64_t>(body.size()), body, 1, nullptr};
    run_recv_case(c, false);
}

TEST(CommsRecv, OversizedHeaderIsRefused) {
    loopback_pair pair;
    ASSERT_TRUE(pair.open());
    std::thread peer(send_segments, &pair.client, std::vector<std::string>{frame_prefix(134217729) + "hey"}, false);
    peer.join();
    ::testing::internal::CaptureStderr();
    int64_t rc = kvr_tcp_recv(&pair.listener, 0, kTimeout);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(-1, rc);
    EXPECT_NE(std::string::npos,
              log.find("Message size 134217729 from 127.0.0.1 exceeds the maximum size 134217728 bytes. Message ignored."))
        << log;
}

TEST(CommsRecv, HeaderInPieces) {
    // A header split over several segments is put together; one cut short by
    // the peer's close fails the receive.
    {
        loopback_pair pair;
        ASSERT_TRUE(pair.open());
        std::string prefix = frame_prefix(3);
        std::thread peer(send_segments, &pair.client,
                         std::vector<std::string>{"KVRD\x01", prefix.substr(5, 3), prefix.substr(8) + "hey"}, false);
        int64_t rc = kvr_tcp_recv(&pair.listener, 0, kTimeout);
        peer.join();
        EXPECT_EQ(3, rc) << kvr_tcp_error();
        EXPECT_EQ("hey", payload_of(pair.listener));
    }
    {
        loopback_pair pair;
        ASSERT_TRUE(pair.open());
        std::thread peer(send_segments, &pair.client, std::vector<std::string>{"KVRD\x01", frame_prefix(7).substr(5, 3)},
                         true);
        int64_t rc = kvr_tcp_recv(&pair.listener, 0, kTimeout);
        peer.join();
        EXPECT_EQ(-1, rc);
        EXPECT_EQ("KVR_TCP_READ() failed: connection closed by peer inside the message header", std::string(kvr_tcp_error()));
    }
}

TEST(CommsRecv, SilentPeerTimesOut) {
    // The accepted connection's calls wait in slices of a second: the receive
    // gives up after its own time limit, not after the first slice.
    for (int timeout : {1, 3}) {
        loopback_pair pair;
        ASSERT_TRUE(pair.open());
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(-1, kvr_tcp_recv(&pair.listener, 0, timeout));
        double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ("KVR_TCP_READ() failed: " + net_error_text(net_error_timed_out()), kvr_tcp_error());
        EXPECT_EQ(timeout, pair.listener.timeout);
        EXPECT_GT(waited, timeout - 0.3) << timeout;
        EXPECT_LT(waited, timeout + 2.0) << timeout;
    }
}

TEST(CommsRecv, StopRequestEndsTheWaitWithinASecond) {
    // A silent peer and a long time limit: only the stop request ends the
    // receive, and the connect to a peer that never answers ends the same way.
    loopback_pair pair;
    ASSERT_TRUE(pair.open());
    auto start = std::chrono::steady_clock::now();
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kvr_request_stop();
    });
    int64_t rc = kvr_tcp_recv(&pair.listener, 0, 30);
    stopper.join();
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    kvr_clear_stop();
    EXPECT_EQ(-1, rc);
    EXPECT_EQ("KVR_TCP_READ() failed: " + net_error_text(net_error_interrupted()), kvr_tcp_error());
    EXPECT_LT(waited, 2.5);
}

TEST(CommsRecv, EachReceiveReplacesTheLastMessage) {
    loopback_pair pair;
    ASSERT_TRUE(pair.open());
    const std::string big(5000, 'b');
    std::thread peer([&] {
        kvr_tcp_send(&pair.client, big.data(), big.size(), KVR_TCP_FRAMED, kTimeout);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        kvr_tcp_send(&pair.client, "small", 5, KVR_TCP_FRAMED, kTimeout);
    });
    EXPECT_EQ(5000, kvr_tcp_recv(&pair.listener, 0, kTimeout));
    EXPECT_EQ(1, pair.listener.buffer_kind);
    EXPECT_EQ(5, kvr_tcp_recv(&pair.listener, 0, kTimeout));
    peer.join();
    EXPECT_EQ(0, pair.listener.buffer_kind);
    EXPECT_EQ(pair.listener.static_buffer, pair.listener.buffer);
    EXPECT_EQ("small", payload_of(pair.listener));
}

TEST(CommsRecvLine, LinesWithAndWithoutCarriageReturn) {
    loopback_pair pair;
    ASSERT_TRUE(pair.open());
    std::thread peer(send_segments, &pair.client, std::vector<std::string>{"first\r\nsec", "ond\n\nfou", "rth\r\nlast"},
                     true);
    pair.listener.timeout = kTimeout;
    std::vector<std::string> lines;
    for (int i = 0; i < 10; i++) {
        const char* line = kvr_tcp_recv_line(&pair.listener);
        if (line == nullptr) break;
        lines.emplace_back(line);
    }
    peer.join();
    EXPECT_EQ((std::vector<std::string>{"first", "second", "", "fourth", "last"}), lines);
}

TEST(CommsRecvLine, LongLinesAreCutBelow64KiB) {
    const struct {
        size_t sent;
        size_t kept;
    } cases[] = {{10, 10}, {2047, 2047}, {3000, 3000}, {65534, 65534}, {65535, 65535}, {65536, 65535}, {100000, 65535}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        loopback_pair pair;
        ASSERT_TRUE(pair.open());
        std::string stream = std::string(c.sent, 'a') + "\r\nnext\nend";
        std::thread peer(send_segments, &pair.client, std::vector<std::string>{stream}, true);
        pair.listener.timeout = kTimeout;
        const char* first = kvr_tcp_recv_line(&pair.listener);
        ASSERT_NE(nullptr, first);
        std::string line = first;
        const char* second = kvr_tcp_recv_line(&pair.listener);
        std::string next = second != nullptr ? second : "(null)";
        const char* third = kvr_tcp_recv_line(&pair.listener);
        std::string end = third != nullptr ? third : "(null)";
        const char* after = kvr_tcp_recv_line(&pair.listener);
        peer.join();
        EXPECT_EQ(std::string(c.kept, 'a'), line);
        EXPECT_EQ("next", next);
        EXPECT_EQ("end", end);
        EXPECT_EQ(nullptr, after);
    }
}

TEST(CommsRecvLine, EndOfStreamWithoutRestGivesNull) {
    loopback_pair pair;
    ASSERT_TRUE(pair.open());
    std::thread peer(send_segments, &pair.client, std::vector<std::string>{"only\n"}, true);
    pair.listener.timeout = kTimeout;
    const char* line = kvr_tcp_recv_line(&pair.listener);
    ASSERT_NE(nullptr, line);
    EXPECT_STREQ("only", line);
    EXPECT_EQ(nullptr, kvr_tcp_recv_line(&pair.listener));
    peer.join();
}

TEST(CommsConnect, RefusedAndTimedOut) {
    unsigned short port = free_port();
    ASSERT_NE(0, port);
    kvr_socket c;
    EXPECT_EQ(-1, kvr_tcp_connect(&c, nullptr, "127.0.0.1", port, kTimeout));
    std::string error = kvr_tcp_error();
    std::string prefix = "cannot connect to [[127.0.0.1]:" + std::to_string(port) + "]: ";
    EXPECT_EQ(0u, error.rfind(prefix, 0)) << error;
    EXPECT_GT(error.size(), prefix.size());
    EXPECT_NE(error, prefix + net_error_text(net_error_timed_out()));
    EXPECT_EQ(KVR_SOCKET_INVALID, c.socket);

    // A listener with a backlog of 0 that never accepts: once its queue is full,
    // further handshakes go unanswered and connect runs into its timeout.
    net_resolve_hints hints;
    hints.type = NET_STREAM;
    hints.numeric_host = true;
    std::vector<net_address> local;
    ASSERT_EQ(0, net_resolve("127.0.0.1", "0", hints, &local));
    kvr_socket_handle busy = net_socket(local.front());
    ASSERT_NE(KVR_SOCKET_INVALID, busy);
    ASSERT_EQ(0, net_bind(busy, local.front()));
    ASSERT_EQ(0, net_listen(busy, 0));
    net_address bound;
    ASSERT_EQ(0, net_local_address(busy, &bound));
    std::vector<kvr_socket> queued(8);
    std::string timeout_error;
    for (kvr_socket& q : queued) {
        if (kvr_tcp_connect(&q, nullptr, "127.0.0.1", bound.port, 1) != 0) {
            timeout_error = kvr_tcp_error();
            EXPECT_EQ(KVR_SOCKET_INVALID, q.socket);
            break;
        }
    }
    net_close(busy);
    EXPECT_EQ("cannot connect to [[127.0.0.1]:" + std::to_string(bound.port) + "]: " +
                  net_error_text(net_error_timed_out()),
              timeout_error);
}

TEST(CommsConnect, SourceAddress) {
    kvr_socket listener;
    ASSERT_EQ(0, kvr_tcp_listen(&listener, "127.0.0.1", 0));
    unsigned short port = listen_port(listener);

    kvr_socket bad;
    EXPECT_EQ(-1, kvr_tcp_connect(&bad, "not-an-address", "127.0.0.1", port, kTimeout));
    EXPECT_STREQ("invalid source IP address [not-an-address]", kvr_tcp_error());
    EXPECT_EQ(KVR_SOCKET_INVALID, bad.socket);

    kvr_socket good;
    ASSERT_EQ(0, kvr_tcp_connect(&good, "127.0.0.1", "127.0.0.1", port, kTimeout)) << kvr_tcp_error();
    ASSERT_EQ(0, kvr_tcp_accept(&listener)) << kvr_tcp_error();
    EXPECT_STREQ("127.0.0.1", kvr_tcp_peer_ip(&listener));
    EXPECT_EQ(kTimeout, good.timeout);
}

// Stands in for the name service: "dual.test" has ::1 first, then 127.0.0.1.
int resolve_dual(const char* host, const char* service, const net_resolve_hints& hints,
                 std::vector<net_address>* out) {
    if (host == nullptr || strcmp(host, "dual.test") != 0) return net_resolve(host, service, hints, out);
    std::vector<net_address> v6, v4;
    net_resolve_hints numeric = hints;
    numeric.numeric_host = true;
    if (net_resolve("::1", service, numeric, &v6) != 0 || net_resolve("127.0.0.1", service, numeric, &v4) != 0) return -1;
    *out = v6;
    out->insert(out->end(), v4.begin(), v4.end());
    return 0;
}

int resolve_nothing(const char*, const char*, const net_resolve_hints&, std::vector<net_address>*) { return -1; }

// Resolves address literals only: a name fails at once, as the system reports
// it, without a query leaving the machine.
int resolve_literals_only(const char* host, const char* service, const net_resolve_hints& hints,
                          std::vector<net_address>* out) {
    net_resolve_hints numeric = hints;
    numeric.numeric_host = true;
    return net_resolve(host, service, numeric, out);
}

struct resolver_override {
    net_resolve_function previous;
    explicit resolver_override(net_resolve_function f) : previous(net_set_resolver(f)) {}
    ~resolver_override() { net_set_resolver(previous); }
};

TEST(CommsConnect, TriesEveryResolvedAddressInOrder) {
    resolver_override dual(resolve_dual);
    kvr_socket listener;
    ASSERT_EQ(0, kvr_tcp_listen(&listener, "127.0.0.1", 0));
    unsigned short port = listen_port(listener);

    kvr_socket c;
    ASSERT_EQ(0, kvr_tcp_connect(&c, nullptr, "dual.test", port, kTimeout)) << kvr_tcp_error();
    ASSERT_EQ(0, kvr_tcp_accept(&listener)) << kvr_tcp_error();
    EXPECT_STREQ("127.0.0.1", kvr_tcp_peer_ip(&listener));

    // An IPv4 source passes over the IPv6 address as well.
    kvr_socket sourced;
    ASSERT_EQ(0, kvr_tcp_connect(&sourced, "127.0.0.1", "dual.test", port, kTimeout)) << kvr_tcp_error();

    // When no address connects, the text tells of the last attempt.
    listener = kvr_socket();
    kvr_socket none;
    EXPECT_EQ(-1, kvr_tcp_connect(&none, nullptr, "dual.test", port, kTimeout));
    std::string error = kvr_tcp_error();
    EXPECT_EQ(0u, error.rfind("cannot connect to [[dual.test]:" + std::to_string(port) + "]: ", 0)) << error;
    EXPECT_EQ(KVR_SOCKET_INVALID, none.socket);
}

TEST(CommsConnect, UnresolvedHost) {
    resolver_override nothing(resolve_nothing);
    kvr_socket c;
    EXPECT_EQ(-1, kvr_tcp_connect(&c, nullptr, "nowhere.test", 10051, kTimeout));
    EXPECT_STREQ("cannot resolve [nowhere.test]", kvr_tcp_error());
    EXPECT_EQ(-1, kvr_udp_connect(&c, nullptr, "nowhere.test", 123, kTimeout));
    EXPECT_STREQ("cannot resolve [nowhere.test]", kvr_tcp_error());
}

TEST(CommsSend, FailureText) {
    kvr_socket unconnected;
    EXPECT_EQ(-1, kvr_tcp_send(&unconnected, "x", 1, KVR_TCP_FRAMED, 0));
    std::string error = kvr_tcp_error();
    EXPECT_EQ(0u, error.rfind("KVR_TCP_WRITE() failed: ", 0)) << error;
    EXPECT_GT(error.size(), strlen("KVR_TCP_WRITE() failed: "));
}

TEST(CommsListen, IPv4AndIPv6Loopback) {
    if (!have_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
    unsigned short port = free_port();
    ASSERT_NE(0, port);
    kvr_socket listener;
    ASSERT_EQ(0, kvr_tcp_listen(&listener, "127.0.0.1,::1", port)) << kvr_tcp_error();
    EXPECT_EQ(2, listener.listening_count);
    for (const char* address : {"::1", "127.0.0.1"}) {
        SCOPED_TRACE(address);
        kvr_socket c;
        ASSERT_EQ(0, kvr_tcp_connect(&c, nullptr, address, port, kTimeout)) << kvr_tcp_error();
        ASSERT_EQ(0, kvr_tcp_accept(&listener)) << kvr_tcp_error();
        EXPECT_STREQ(address, kvr_tcp_peer_ip(&listener));
        kvr_tcp_close_accepted(&listener);
    }
}

TEST(CommsListen, EveryLocalAddress) {
    unsigned short port = free_port();
    ASSERT_NE(0, port);
    kvr_socket listener;
    ASSERT_EQ(0, kvr_tcp_listen(&listener, nullptr, port)) << kvr_tcp_error();
    EXPECT_EQ(have_ipv6_loopback() ? 2 : 1, listener.listening_count);
    kvr_socket c;
    ASSERT_EQ(0, kvr_tcp_connect(&c, nullptr, "127.0.0.1", port, kTimeout)) << kvr_tcp_error();
    ASSERT_EQ(0, kvr_tcp_accept(&listener)) << kvr_tcp_error();
    EXPECT_STREQ("127.0.0.1", kvr_tcp_peer_ip(&listener));
}

TEST(CommsListen, UnresolvableElementFailsTheWholeListen) {
    resolver_override literals(resolve_literals_only);
    unsigned short port = free_port();
    ASSERT_NE(0, port);
    kvr_socket listener;
    EXPECT_EQ(-1, kvr_tcp_listen(&listener, "127.0.0.1,bogus", port));
    std::string error = kvr_tcp_error();
    std::string prefix = "cannot resolve address [[bogus]:" + std::to_string(port) + "]: [";
    EXPECT_EQ(0u, error.rfind(prefix, 0)) << error;
    EXPECT_EQ(0, listener.listening_count);
    // The socket opened for 127.0.0.1 was closed again.
    kvr_socket c;
    EXPECT_EQ(-1, kvr_tcp_connect(&c, nullptr, "127.0.0.1", port, kTimeout));
}

// What this system reports for a bind to an address and port that a listening
// socket holds: EADDRINUSE on Linux; Wine reports WSAEACCES.
int conflicting_bind_error(unsigned short port) {
    net_resolve_hints hints;
    hints.type = NET_STREAM;
    hints.numeric_host = true;
    std::vector<net_address> local;
    if (net_resolve("127.0.0.1", std::to_string(port).c_str(), hints, &local) != 0) return 0;
    kvr_socket_handle h = net_socket(local.front());
    net_set_reuse_address(h);
    int code = net_bind(h, local.front()) == 0 ? 0 : net_last_error();
    net_close(h);
    return code;
}

TEST(CommsListen, AddressInUse) {
    kvr_socket first;
    ASSERT_EQ(0, kvr_tcp_listen(&first, "127.0.0.1", 0));
    unsigned short port = listen_port(first);
    int code = conflicting_bind_error(port);
    ASSERT_NE(0, code) << "a second bind to a listening address succeeded";
    const std::string where = "[[127.0.0.1]:" + std::to_string(port) + "]";

    kvr_socket second;
    EXPECT_EQ(-1, kvr_tcp_listen(&second, "127.0.0.1", port));
    EXPECT_EQ(0, second.listening_count);
    if (!net_error_is_address_in_use(code)) {
        // Any other bind error fails the listen.
        EXPECT_EQ("bind() for " + where + " failed: " + net_error_text(code), std::string(kvr_tcp_error()));
        EXPECT_EQ(-1, kvr_tcp_listen(&second, "::1,127.0.0.1", port));
        EXPECT_EQ(0, second.listening_count);
        return;
    }
    EXPECT_EQ("kvr_tcp_listen() fatal error: unable to serve on any address " + where, std::string(kvr_tcp_error()));

    if (!have_ipv6_loopback()) return;
    // The address in use is skipped; the other one serves.
    ASSERT_EQ(0, kvr_tcp_listen(&second, "127.0.0.1,::1", port)) << kvr_tcp_error();
    ASSERT_EQ(1, second.listening_count);
    net_address a;
    ASSERT_EQ(0, net_local_address(second.listening[0], &a));
    EXPECT_EQ(NET_FAMILY_IPV6, a.family);
    // The skipped address is reported, with the system's reason, for the caller to log.
    EXPECT_EQ(std::vector<std::string>{"bind() for " + where + " failed: " + net_error_text(code)},
              kvr_tcp_listen_skipped());
    kvr_socket third;
    ASSERT_EQ(0, kvr_tcp_listen(&third, "::1", 0)) << kvr_tcp_error();
    EXPECT_TRUE(kvr_tcp_listen_skipped().empty());
}

TEST(CommsListen, AtMost256Sockets) {
    unsigned short port = free_port();
    ASSERT_NE(0, port);
    std::string list;
    for (int i = 1; i <= 257; i++) {
        if (!list.empty()) list += ',';
        list += "127.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    }
    kvr_socket listener;
    EXPECT_EQ(-1, kvr_tcp_listen(&listener, list.c_str(), port));
    EXPECT_EQ("not enough space for socket [[127.0.1.1]:" + std::to_string(port) + "]", std::string(kvr_tcp_error()));
    EXPECT_EQ(0, listener.listening_count);
    kvr_socket c;
    EXPECT_EQ(-1, kvr_tcp_connect(&c, nullptr, "127.0.0.1", port, kTimeout));
}

TEST(CommsListen, ErrorTextIsCutAt254Characters) {
    resolver_override literals(resolve_literals_only);
    std::string address(300, 'a');
    kvr_socket listener;
    EXPECT_EQ(-1, kvr_tcp_listen(&listener, address.c_str(), 10050));
    std::string error = kvr_tcp_error();
    EXPECT_EQ(254u, error.size());
    EXPECT_EQ("cannot resolve address [[" + std::string(229, 'a'), error);
}

TEST(CommsListen, StopRequestEndsTheWaitForAConnectionAtOnce) {
    // As the agent stops: the request, then the listening sockets shut down.
    // The waiting listener must leave well before its one-second slice ends.
    // A listener that reaches its accept only after the wake-up waits there
    // (Windows), so the stopper wakes again, as the agent's stop does.
    kvr_socket listener;
    ASSERT_EQ(0, kvr_tcp_listen(&listener, "127.0.0.1", 0)) << kvr_tcp_error();
    std::chrono::steady_clock::time_point stopped;
    std::atomic<bool> accept_returned{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stopped = std::chrono::steady_clock::now();
        kvr_request_stop();
        for (int i = 0; i < 50 && !accept_returned.load(); i++) {
            kvr_tcp_unblock_listeners(&listener);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // Still waiting: a connection ends the accept, and the test fails
        // instead of waiting for ever.
        kvr_socket c;
        if (!accept_returned.load()) kvr_tcp_connect(&c, nullptr, "127.0.0.1", listen_port(listener), kTimeout);
    });
    int rc = kvr_tcp_accept(&listener);
    auto returned = std::chrono::steady_clock::now();
    accept_returned = true;
    stopper.join();
    kvr_clear_stop();
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(0, listener.accepted);
    EXPECT_LT(std::chrono::duration<double>(returned - stopped).count(), 0.5);
}

TEST(CommsListen, CopiesShareTheListeningSockets) {
    unsigned short port = 0;
    {
        kvr_socket original;
        ASSERT_EQ(0, kvr_tcp_listen(&original, "127.0.0.1", 0));
        port = listen_port(original);
        kvr_socket copy(original);
        EXPECT_EQ(original.listening_count, copy.listening_count);
        EXPECT_EQ(original.listening[0], copy.listening[0]);
        {
            kvr_socket another;
            another = copy;
            kvr_socket c;
            ASSERT_EQ(0, kvr_tcp_connect(&c, nullptr, "127.0.0.1", port, kTimeout));
            ASSERT_EQ(0, kvr_tcp_accept(&another)) << kvr_tcp_error();
            EXPECT_EQ(1, another.accepted);
            // A copy of an object with a connection does not take the connection.
            kvr_socket third(another);
            EXPECT_EQ(KVR_SOCKET_INVALID, third.socket);
            EXPECT_EQ(0, third.accepted);
        }
        original = kvr_socket();
        // The listening socket outlives the copies that went away.
        kvr_socket c;
        ASSERT_EQ(0, kvr_tcp_connect(&c, nullptr, "127.0.0.1", port, kTimeout)) << kvr_tcp_error();
        ASSERT_EQ(0, kvr_tcp_accept(&copy)) << kvr_tcp_error();
    }
    kvr_socket c;
    EXPECT_EQ(-1, kvr_tcp_connect(&c, nullptr, "127.0.0.1", port, kTimeout));
}

TEST(CommsListen, CloseAcceptedReturnsToListening) {
    loopback_pair pair;
    ASSERT_TRUE(pair.open());
    kvr_socket_handle before = pair.listener.saved_socket;
    EXPECT_EQ(1, pair.listener.accepted);
    kvr_tcp_close_accepted(&pair.listener);
    EXPECT_EQ(0, pair.listener.accepted);
    EXPECT_EQ(before, pair.listener.socket);
    EXPECT_EQ(KVR_SOCKET_INVALID, pair.listener.saved_socket);
    // The peer sees the end of the stream.
    EXPECT_EQ(0, kvr_tcp_recv(&pair.client, KVR_TCP_READ_TO_END, kTimeout)) << kvr_tcp_error();
}

TEST(CommsSockets, AreNotInherited) {
    loopback_pair pair;
    ASSERT_TRUE(pair.open());
    EXPECT_EQ(0, net_is_inheritable(pair.listener.listening[0]));
#ifndef _WIN32
    // Winsock hands accepted sockets out inheritable and they are taken so:
    // there the command runner's handle list keeps them from commands (its
    // own test starts a command while an inheritable handle is open).
    EXPECT_EQ(0, net_is_inheritable(pair.listener.socket));
#endif
    EXPECT_EQ(0, net_is_inheritable(pair.client.socket));
    kvr_socket udp;
    ASSERT_EQ(0, kvr_udp_connect(&udp, nullptr, "127.0.0.1", 9, kTimeout)) << kvr_tcp_error();
    EXPECT_EQ(0, net_is_inheritable(udp.socket));
}

TEST(CommsPeer, AddressComparison) {
    auto v4 = [](unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
        kvr_ip_address ip;
        ip.family = 4;
        ip.bytes[0] = a, ip.bytes[1] = b, ip.bytes[2] = c, ip.bytes[3] = d;
        return ip;
    };
    auto v6 = [](std::initializer_list<unsigned char> prefix, std::initializer_list<unsigned char> last4) {
        kvr_ip_address ip;
        ip.family = 6;
        size_t i = 0;
        for (unsigned char b : prefix) ip.bytes[i++] = b;
        i = 12;
        for (unsigned char b : last4) ip.bytes[i++] = b;
        return ip;
    };
    const std::initializer_list<unsigned char> none = {};
    const std::initializer_list<unsigned char> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    const kvr_ip_address host = v4(10, 0, 0, 5);
    kvr_ip_address other_family = host;
    other_family.family = 0;
    const struct {
        const char* name;
        kvr_ip_address allowed, peer;
        bool match;
    } cases[] = {
        {"same IPv4", host, v4(10, 0, 0, 5), true},
        {"other IPv4", host, v4(10, 0, 0, 6), false},
        {"same IPv6", v6({0x20, 0x01, 0x0d, 0xb8}, {0, 0, 0, 1}), v6({0x20, 0x01, 0x0d, 0xb8}, {0, 0, 0, 1}), true},
        {"IPv6 differing in the prefix", v6({0x20, 0x01}, {0, 0, 0, 1}), v6({0x20, 0x02}, {0, 0, 0, 1}), false},
        {"IPv4 allowed, mapped peer", host, v6(mapped, {10, 0, 0, 5}), true},
        {"IPv4 allowed, compatible peer", host, v6(none, {10, 0, 0, 5}), true},
        {"mapped allowed, IPv4 peer", v6(mapped, {10, 0, 0, 5}), host, true},
        {"compatible allowed, IPv4 peer", v6(none, {10, 0, 0, 5}), host, true},
        {"mapped form of another address", host, v6(mapped, {10, 0, 0, 6}), false},
        {"IPv6 that only ends in the IPv4 bytes", host, v6({0x20, 0x01}, {10, 0, 0, 5}), false},
        {"half-mapped prefix", host, v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff}, {10, 0, 0, 5}), false},
        {"unknown family", other_family, host, false},
        {"unknown peer family", host, other_family, false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.match, kvr_ip_address_matches(c.allowed, c.peer)) << c.name;
}

TEST(CommsPeer, CheckOfAnIPv4Peer) {
    loopback_pair pair;
    ASSERT_TRUE(pair.open());
    const struct {
        const char* list;
        int allow_if_empty;
        int result;
        const char* error;
    } cases[] = {
        {"127.0.0.1", 0, 0, nullptr},
        {"10.0.0.5,127.0.0.1", 0, 0, nullptr},
        {"::ffff:127.0.0.1", 0, 0, nullptr},
        {"::127.0.0.1", 0, 0, nullptr},
        {"localhost", 0, 0, nullptr},
        {"10.0.0.5", 0, -1, "connection from \"127.0.0.1\" rejected, allowed hosts: \"10.0.0.5\""},
        {"10.0.0.5,", 0, -1, "connection from \"127.0.0.1\" rejected, allowed hosts: \"10.0.0.5,\""},
        {"::1", 0, -1, "connection from \"127.0.0.1\" rejected, allowed hosts: \"::1\""},
        {"", 0, -1, "connection from \"127.0.0.1\" rejected, allowed hosts: \"\""},
        {"", 1, 0, nullptr},
        {"10.0.0.5", 1, -1, "connection from \"127.0.0.1\" rejected, allowed hosts: \"10.0.0.5\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        int rc = kvr_tcp_check_peer(&pair.listener, c.list, c.allow_if_empty);
        EXPECT_EQ(c.result, rc) << kvr_tcp_error();
        if (c.error != nullptr) {
            EXPECT_STREQ(c.error, kvr_tcp_error());
        }
    }
    EXPECT_EQ(0, kvr_tcp_check_peer(&pair.listener, nullptr, 1));
    EXPECT_EQ(-1, kvr_tcp_check_peer(&pair.listener, nullptr, 0));
}

// A plain IPv4 element is compared as it stands; only names (and other
// forms) are handed to the name service, once per connection.
TEST(CommsPeer, PlainAddressesNeedNoLookup) {
    loopback_pair pair;
    ASSERT_TRUE(pair.open());
    // Every name stands for the loopback address here, so that the cases
    // show which elements reached the name service.
    static int lookups;
    resolver_override counting([](const char*, const char* service, const net_resolve_hints& hints,
                                  std::vector<net_address>* addresses) {
        ++lookups;
        net_resolve_hints numeric = hints;
        numeric.numeric_host = true;
        return net_resolve("127.0.0.1", service, numeric, addresses);
    });
    const struct {
        const char* list;
        int result;
        int lookups;
    } cases[] = {
        {"127.0.0.1", 0, 0},
        {"10.0.0.5,,127.0.0.1", 0, 0},
        {"10.0.0.5,255.255.255.255,0.0.0.0", -1, 0},
        {"localhost", 0, 1},
        {"10.0.0.5,localhost", 0, 1},
        {"256.0.0.1", 0, 1},
        {"1.2.3.4.5", 0, 1},
        {"1.2.3", 0, 1},
        {"127.000.0.1", 0, 1},
        {"0127.0.0.1", 0, 1},
        {"127.0.0.1 ", 0, 1},
        {"::ffff:127.0.0.1", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        lookups = 0;
        EXPECT_EQ(c.result, kvr_tcp_check_peer(&pair.listener, c.list, 0)) << kvr_tcp_error();
        EXPECT_EQ(c.lookups, lookups);
    }
}

TEST(CommsPeer, CheckOfAnIPv6Peer) {
    if (!have_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
    loopback_pair pair;
    ASSERT_TRUE(pair.open("::1"));
    EXPECT_STREQ("::1", kvr_tcp_peer_ip(&pair.listener));
    EXPECT_EQ(0, kvr_tcp_check_peer(&pair.listener, "127.0.0.1,::1", 0)) << kvr_tcp_error();
    EXPECT_EQ(0, kvr_tcp_check_peer(&pair.listener, "0:0:0:0:0:0:0:1", 0)) << kvr_tcp_error();
    EXPECT_EQ(-1, kvr_tcp_check_peer(&pair.listener, "127.0.0.1", 0));
    EXPECT_STREQ("connection from \"::1\" rejected, allowed hosts: \"127.0.0.1\"", kvr_tcp_error());
}

TEST(CommsPeer, UnconnectedPeerIsRejected) {
    kvr_socket unconnected;
    EXPECT_EQ(-1, kvr_tcp_check_peer(&unconnected, "127.0.0.1", 0));
    std::string error = kvr_tcp_error();
    EXPECT_EQ(0u, error.rfind("connection rejected, getpeername() failed: ", 0)) << error;
    ::testing::internal::CaptureStderr();
    EXPECT_STREQ("unknown IP", kvr_tcp_peer_ip(&unconnected));
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, log.find("Cannot get socket IP address: ")) << log;
}

TEST(CommsErrors, TextIsKeptPerThread) {
    resolver_override literals(resolve_literals_only);
    kvr_socket unconnected;
    ASSERT_EQ(-1, kvr_tcp_listen(&unconnected, "bogus-main", 10050));
    std::string mine = kvr_tcp_error();
    std::string theirs;
    std::thread other([&] {
        kvr_socket s;
        kvr_tcp_listen(&s, "bogus-other", 10050);
        theirs = kvr_tcp_error();
    });
    other.join();
    EXPECT_EQ(0u, mine.rfind("cannot resolve address [[bogus-main]:10050]", 0)) << mine;
    EXPECT_EQ(0u, theirs.rfind("cannot resolve address [[bogus-other]:10050]", 0)) << theirs;
    EXPECT_EQ(mine, kvr_tcp_error());
}

// A datagram socket on 127.0.0.1 that answers through the socket layer.
struct udp_server {
    kvr_socket_handle h = KVR_SOCKET_INVALID;
    unsigned short port = 0;
    udp_server() {
        net_resolve_hints hints;
        hints.type = NET_DATAGRAM;
        hints.numeric_host = true;
        std::vector<net_address> local;
        if (net_resolve("127.0.0.1", "0", hints, &local) != 0) return;
        h = net_socket(local.front());
        net_address bound;
        if (h == KVR_SOCKET_INVALID || net_bind(h, local.front()) != 0 || net_local_address(h, &bound) != 0) return;
        port = bound.port;
    }
    ~udp_server() { net_close(h); }
    udp_server(const udp_server&) = delete;
    udp_server& operator=(const udp_server&) = delete;
};

TEST(CommsUdp, SendAndReceiveOnLoopback) {
    udp_server server;
    ASSERT_NE(0, server.port);
    kvr_socket client;
    ASSERT_EQ(0, kvr_udp_connect(&client, nullptr, "127.0.0.1", server.port, kTimeout)) << kvr_tcp_error();

    const struct {
        size_t size;
        int buffer_kind;
    } cases[] = {{48, 0}, {2047, 0}, {2048, 1}, {65507, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        ASSERT_EQ(0, kvr_udp_send(&client, "ask", 3, kTimeout)) << kvr_tcp_error();
        char request[16];
        net_address from;
        ASSERT_EQ(1, net_wait(server.h, false, kTimeout * 1000));
        ASSERT_EQ(3, net_recv_from(server.h, request, sizeof(request), &from));
        EXPECT_EQ("ask", std::string(request, 3));
        std::string reply(c.size, '\0');
        for (size_t i = 0; i < c.size; i++) reply[i] = static_cast<char>('a' + i % 26);
        ASSERT_EQ(static_cast<int64_t>(c.size), net_send_to(server.h, reply.data(), reply.size(), &from));
        ASSERT_EQ(0, kvr_udp_recv(&client, kTimeout)) << kvr_tcp_error();
        EXPECT_EQ(c.size, client.received_length);
        EXPECT_EQ(c.buffer_kind, client.buffer_kind);
        EXPECT_EQ(reply, payload_of(client));
        EXPECT_EQ('\0', client.buffer[client.received_length]);
    }
}

TEST(CommsUdp, ReceiveTimesOut) {
    udp_server server;
    ASSERT_NE(0, server.port);
    kvr_socket client;
    ASSERT_EQ(0, kvr_udp_connect(&client, nullptr, "127.0.0.1", server.port, 1)) << kvr_tcp_error();
    EXPECT_EQ(-1, kvr_udp_recv(&client, 1));
    EXPECT_EQ("recvfrom() failed: " + net_error_text(net_error_timed_out()), std::string(kvr_tcp_error()));
}

TEST(CommsUdp, SendFailureText) {
    kvr_socket unconnected;
    EXPECT_EQ(-1, kvr_udp_send(&unconnected, "x", 1, 0));
    std::string error = kvr_tcp_error();
    EXPECT_EQ(0u, error.rfind("sendto() failed: ", 0)) << error;
}

}  // namespace
