#include "scripted_peer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "fuzz_check.h"

namespace {

scripted_peer* armed = nullptr;
int agent_fd = -1;  // the descriptor the check connected
size_t segment = 0;

void write_all(int fd, const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        FUZZ_CHECK(n > 0, "writing to the peer's end");
        done += static_cast<size_t>(n);
    }
}

}  // namespace

void arm_peer(scripted_peer* peer) {
    armed = peer;
    segment = 0;
}

void scripted_peer::take_segments(FuzzedDataProvider& input, size_t longest, size_t limit, bool datagram) {
    // A socket pair queues only a few datagrams before the writer would wait.
    const size_t most = datagram ? 8 : limit;
    while (input.remaining_bytes() > 0 && stream.size() < limit && segments.size() < most) {
        const size_t length = input.ConsumeIntegralInRange<size_t>(1, longest);
        std::string part = input.ConsumeBytesAsString(std::min(length, limit - stream.size()));
        if (part.empty()) break;
        segments.push_back(part.size());
        if (datagram) datagrams.push_back(part);
        stream += part;
    }
}

std::string scripted_peer::sent_by_check() {
    std::string bytes;
    char chunk[4096];
    for (ssize_t n; (n = syscall(SYS_recvfrom, peer_fd, chunk, sizeof(chunk), MSG_DONTWAIT, nullptr, nullptr)) > 0;)
        bytes.append(chunk, static_cast<size_t>(n));
    return bytes;
}

void scripted_peer::reset() {
    if (peer_fd != -1) close(peer_fd);
    peer_fd = -1;
    agent_fd = -1;
}

extern "C" int connect(int fd, const struct sockaddr* address, socklen_t length) {
    if (armed == nullptr) return static_cast<int>(syscall(SYS_connect, fd, address, length));
    scripted_peer& peer = *armed;
    int type = 0;
    socklen_t size = sizeof(type);
    FUZZ_CHECK(getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0, "SO_TYPE");
    int pair[2];
    FUZZ_CHECK(socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, pair) == 0, "socketpair");
    int buffer_size = 4 * static_cast<int>(peer.stream.size() + 4096);
    setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof(buffer_size));
    FUZZ_CHECK(dup3(pair[0], fd, O_CLOEXEC) == fd, "dup3");
    close(pair[0]);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);  // as the socket was made
    agent_fd = fd;
    peer.peer_fd = pair[1];
    if (type == SOCK_STREAM) {
        write_all(peer.peer_fd, peer.stream);
        if (!peer.waits) shutdown(peer.peer_fd, SHUT_WR);
    }
    return 0;
}

extern "C" ssize_t recv(int fd, void* buffer, size_t length, int flags) {
    if (armed == nullptr || fd != agent_fd || length == 0)
        return syscall(SYS_recvfrom, fd, buffer, length, flags, nullptr, nullptr);
    std::vector<size_t>& segments = armed->segments;
    while (segment < segments.size() && segments[segment] == 0) ++segment;
    const size_t want = segment < segments.size() ? std::min(length, segments[segment]) : length;
    std::vector<char> bytes(want);  // a copy, so that the sanitizer checks the caller's buffer
    const ssize_t n = syscall(SYS_recvfrom, fd, bytes.data(), want, flags, nullptr, nullptr);
    if (n > 0) {
        memcpy(buffer, bytes.data(), static_cast<size_t>(n));
        if (segment < segments.size()) segments[segment] -= static_cast<size_t>(n);
        armed->delivered.append(bytes.data(), static_cast<size_t>(n));
    }
    return n;
}

extern "C" ssize_t send(int fd, const void* buffer, size_t length, int flags) {
    const ssize_t n = syscall(SYS_sendto, fd, buffer, length, flags, nullptr, 0);
    if (armed != nullptr && fd == agent_fd && n > 0 && !armed->datagrams.empty() && armed->request.empty()) {
        scripted_peer& peer = *armed;
        peer.request.assign(static_cast<const char*>(buffer), static_cast<size_t>(n));
        std::vector<std::string> answers = peer.datagrams;
        if (peer.answer) peer.answer(peer.request, answers);
        for (const std::string& datagram : answers)
            FUZZ_CHECK(write(peer.peer_fd, datagram.data(), datagram.size()) == static_cast<ssize_t>(datagram.size()),
                       "a datagram to the check");
    }
    return n;
}
