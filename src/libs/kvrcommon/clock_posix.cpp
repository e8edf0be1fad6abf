#include <time.h>

#include "kvrcommon/clock.h"

bool read_high_resolution_counter(uint64_t* counter, uint64_t* frequency) {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return false;
    *counter = static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
    *frequency = 1000000000ULL;
    return true;
}

void read_coarse_time(int64_t* sec, int32_t* ns) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    *sec = ts.tv_sec;
    *ns = static_cast<int32_t>(ts.tv_nsec / 1000000 * 1000000);
}
