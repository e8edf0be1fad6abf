#include <windows.h>
#include <sys/timeb.h>

#include "kvrcommon/clock.h"

bool read_high_resolution_counter(uint64_t* counter, uint64_t* frequency) {
    LARGE_INTEGER freq, count;
    if (!QueryPerformanceFrequency(&freq) || !QueryPerformanceCounter(&count)) return false;
    *counter = static_cast<uint64_t>(count.QuadPart);
    *frequency = static_cast<uint64_t>(freq.QuadPart);
    return true;
}

void read_coarse_time(int64_t* sec, int32_t* ns) {
    struct __timeb64 tb;
    _ftime64(&tb);
    *sec = tb.time;
    *ns = static_cast<int32_t>(tb.millitm) * 1000000;
}
