// A byte stream and the sizes of the segments it arrives in, both taken from
// a fuzz input: what the transport's targets feed through a socket pair.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

// Appends segments of 1 to 5000 bytes until the input or `max_stream` ends.
inline void consume_segments(FuzzedDataProvider& provider, size_t max_stream, std::string* stream,
                             std::vector<size_t>* segments) {
    while (provider.remaining_bytes() > 0 && stream->size() < max_stream) {
        const size_t length = provider.ConsumeIntegralInRange<size_t>(1, 5000);
        std::string part = provider.ConsumeBytesAsString(std::min(length, max_stream - stream->size()));
        if (part.empty()) break;
        segments->push_back(part.size());
        *stream += part;
    }
}
