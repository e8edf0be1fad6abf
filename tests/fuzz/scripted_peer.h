// A scripted peer for the network checks: while armed, this program's connect()
// puts one end of a socket pair in place of the socket it was called on, and the
// other end plays the peer. A stream peer has written its bytes (and closed,
// unless it waits); a datagram peer answers the first request with its
// datagrams, a hook may adjust them to the request. recv() hands the stream out
// no faster than one segment per call, so every way a reply can be cut up is
// reproducible.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

struct scripted_peer {
    std::string stream;              // what a stream peer sends
    std::vector<size_t> segments;    // the sizes it arrives in
    bool waits = false;              // a stream peer keeps its end open after the stream
    std::vector<std::string> datagrams;
    std::function<void(const std::string& request, std::vector<std::string>& datagrams)> answer;

    // Filled while the check runs.
    std::string delivered;  // the bytes recv() handed to the check
    std::string request;    // the datagram peer's first request
    int peer_fd = -1;       // the peer's end, open until reset()

    // Segments of up to `longest` bytes from the input, `limit` bytes in all; each
    // is a datagram too when `datagram` is set.
    void take_segments(FuzzedDataProvider& input, size_t longest, size_t limit, bool datagram);
    // What the check sent to the peer so far.
    std::string sent_by_check();
    void reset();
};

// The peer the next connect() meets; null: connect() goes to the system.
void arm_peer(scripted_peer* peer);
