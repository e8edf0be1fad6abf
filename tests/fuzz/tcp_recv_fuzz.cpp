// The framed receive as a peer drives it: the input is a byte stream and the
// sizes of the segments it arrives in. The stream goes through a real socket
// pair; this binary's recv() hands it out no faster than one segment per call,
// so every way a message can be cut up is reproducible.
//
// Input: FuzzedDataProvider layout; the flags and the segment sizes come from
// the end, the stream bytes from the front.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_stream.h"
#include "kvrcomms/comms.h"
#include "kvrlog/log.h"

namespace {

int scripted_fd = -1;
std::vector<size_t> segments;  // what is left of each segment, in order
size_t segment = 0;

constexpr size_t max_stream = 65536;  // stays within the socket buffer, written at once

}  // namespace

// Replaces the C library's recv for this program; other descriptors pass through.
extern "C" ssize_t recv(int fd, void* buffer, size_t length, int flags) {
    if (fd != scripted_fd || length == 0)
        return syscall(SYS_recvfrom, fd, buffer, length, flags, nullptr, nullptr);
    while (segment < segments.size() && segments[segment] == 0) ++segment;
    const size_t want = segment < segments.size() ? std::min(length, segments[segment]) : length;
    // Through a copy, so the sanitizer checks the caller's buffer for the bytes written.
    std::vector<char> bytes(want);
    const ssize_t n = syscall(SYS_recvfrom, fd, bytes.data(), want, flags, nullptr, nullptr);
    if (n > 0) {
        memcpy(buffer, bytes.data(), static_cast<size_t>(n));
        if (segment < segments.size()) segments[segment] -= static_cast<size_t>(n);
    }
    return n;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log_open(LOG_TYPE_CONSOLE, LOG_LEVEL_EMPTY, nullptr, 0, nullptr);  // oversized announcements log a warning each
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider provider(data, size);
    const int flags = provider.ConsumeBool() ? KVR_TCP_READ_TO_END : 0;
    std::string stream;
    segments.clear();
    segment = 0;
    consume_segments(provider, max_stream, &stream, &segments);

    int pair[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0, "socketpair");
    int buffer_size = 4 * static_cast<int>(max_stream);
    setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof(buffer_size));
    for (size_t sent = 0; sent < stream.size();) {
        const ssize_t n = write(pair[1], stream.data() + sent, stream.size() - sent);
        FUZZ_CHECK(n > 0, "write to the socket pair");
        sent += static_cast<size_t>(n);
    }
    shutdown(pair[1], SHUT_WR);  // the peer closes after its last byte

    const size_t first_segment = segments.empty() ? 0 : segments.front();
    kvr_socket s;
    s.socket = pair[0];
    scripted_fd = pair[0];
    bool got_framed = false;
    const int64_t rc = kvr_tcp_recv(&s, flags, 0, &got_framed);
    scripted_fd = -1;

    // What a correct reading of this stream must give.
    static const char header[] = {'K', 'V', 'R', 'D', 1};
    const bool framed = stream.size() >= 5 && first_segment >= 5 && memcmp(stream.data(), header, 5) == 0;
    const size_t payload_start = framed ? 13 : 0;
    uint64_t announced = 0;
    if (framed && stream.size() >= 13) {
        for (int i = 7; i >= 0; --i) announced = announced << 8 | static_cast<unsigned char>(stream[5 + i]);
    }
    const bool has_nul = memchr(stream.data(), '\0', stream.size()) != nullptr;

    if (rc >= 0) {
        const uint64_t length = s.received_length;
        FUZZ_CHECK(rc == static_cast<int64_t>(length) && got_framed == framed, "result %lld for %llu bytes%s",
                   static_cast<long long>(rc), static_cast<unsigned long long>(length), framed ? ", framed" : "");
        FUZZ_CHECK(framed ? stream.size() >= 13 : true, "a framed message without its length succeeded");
        FUZZ_CHECK(s.buffer[length] == '\0', "payload not NUL-terminated");
        FUZZ_CHECK(length <= stream.size() - payload_start, "%llu bytes from a payload of %zu",
                   static_cast<unsigned long long>(length), stream.size() - payload_start);
        if (!has_nul) {
            FUZZ_CHECK(memcmp(s.buffer, stream.data() + payload_start, length) == 0, "payload differs from the stream");
        }
        if (framed) {
            FUZZ_CHECK(announced <= KVR_MAX_MESSAGE_SIZE, "an announced %llu bytes were read",
                       static_cast<unsigned long long>(announced));
            FUZZ_CHECK(stream.size() - payload_start >= announced, "a cut frame succeeded: %zu of %llu bytes",
                       stream.size() - payload_start, static_cast<unsigned long long>(announced));
            // Reading stops within one chunk after the announced length.
            FUZZ_CHECK(length <= std::max<uint64_t>(KVR_STATIC_BUFFER_SIZE - 1, announced + KVR_STATIC_BUFFER_SIZE),
                       "%llu bytes read for %llu announced", static_cast<unsigned long long>(length),
                       static_cast<unsigned long long>(announced));
            if (!has_nul) FUZZ_CHECK(length >= announced, "short payload");
        } else if (flags == KVR_TCP_READ_TO_END && !has_nul) {
            // Unframed, only the peer's close ends the reading, whatever line
            // feeds the segments end in.
            FUZZ_CHECK(length == stream.size(), "read to the end stopped at %llu of %zu",
                       static_cast<unsigned long long>(length), stream.size());
        }
    } else if (framed && stream.size() >= 13 && announced <= KVR_MAX_MESSAGE_SIZE) {
        // The header and its length are put together from as many reads as they
        // come in, so a frame whose bytes all arrived must succeed.
        FUZZ_CHECK(stream.size() - payload_start < announced, "a whole frame of %llu bytes failed: %s",
                   static_cast<unsigned long long>(announced), kvr_tcp_error());
    }

    kvr_tcp_close(&s);
    close(pair[1]);
    return 0;
}
