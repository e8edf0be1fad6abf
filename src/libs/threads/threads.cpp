// The platform-independent part of the thread wrappers: the millisecond wall clock.
#include <chrono>

#include "threads/threads.h"

void get_ms_timestamp(ms_timestamp* now) {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    now->sec = ms / 1000;
    now->millitm = static_cast<int>(ms % 1000);
}

int ms_elapsed(const ms_timestamp& start, const ms_timestamp& end) {
    // Unsigned 32-bit arithmetic wraps as the original 32-bit computation does,
    // without the undefined behaviour of a signed overflow.
    uint32_t seconds = static_cast<uint32_t>(end.sec) - static_cast<uint32_t>(start.sec);
    uint32_t total = seconds * 1000u + static_cast<uint32_t>(end.millitm) - static_cast<uint32_t>(start.millitm);
    int32_t result = static_cast<int32_t>(total);
    return result < 0 ? 0 : result;
}
