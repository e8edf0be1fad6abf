#include "kvrcommon/clock.h"

#include <ctime>
#include <mutex>

namespace {

struct clock_state {
    std::mutex lock;  // callers in several threads must still see increasing values
    bool offset_fixed = false;
    int64_t offset_ns = 0;
    bool have_last = false;
    int64_t last_sec = 0;
    int32_t last_ns = 0;
    int64_t repeats = 0;
};

clock_state& state() {
    static clock_state s;
    return s;
}

}  // namespace

void get_unique_timestamp(timestamp* ts) {
    clock_state& s = state();
    std::lock_guard<std::mutex> guard(s.lock);

    int64_t sec;
    int32_t ns;
    uint64_t counter, frequency;
    if (read_high_resolution_counter(&counter, &frequency) && frequency != 0) {
        int64_t counter_ns = static_cast<int64_t>(counter / frequency) * 1000000000 +
                             static_cast<int64_t>((counter % frequency) * 1000000000ULL / frequency);
        // Anchored to the wall clock to the millisecond, not to the second: a
        // whole-second offset would leave every timestamp up to a second off.
        if (!s.offset_fixed) {
            int64_t wall_sec;
            int32_t wall_ns;
            read_coarse_time(&wall_sec, &wall_ns);
            s.offset_ns = wall_sec * 1000000000 + wall_ns - counter_ns;
            s.offset_fixed = true;
        }
        int64_t total = counter_ns + s.offset_ns;
        sec = total / 1000000000;
        ns = static_cast<int32_t>(total % 1000000000);
    } else {
        read_coarse_time(&sec, &ns);
    }

    if (s.have_last && sec == s.last_sec && ns == s.last_ns) {
        ++s.repeats;
        int64_t total_ns = ns + s.repeats;
        sec += total_ns / 1000000000;
        ns = static_cast<int32_t>(total_ns % 1000000000);
    } else {
        s.repeats = 0;
        s.have_last = true;
        s.last_sec = sec;
        s.last_ns = ns;
    }
    ts->sec = static_cast<int32_t>(sec);
    ts->ns = ns;
}

double get_time_double() {
    timestamp ts;
    get_unique_timestamp(&ts);
    return ts.sec + ts.ns * 1e-9;
}

double get_ntp_time() { return get_time_double() + 2208988800.0; }
