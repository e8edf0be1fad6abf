// The performance data helper of the host itself, for the counters the CPU
// and process items rest on.
#include <gtest/gtest.h>

#include "kvrcounters/perfmon.h"
#include "real_windows.h"

namespace {

TEST(HostCounters, RateAndInstantaneousCountersAnswer) {
    KVR_NEEDS_REAL_WINDOWS();
    struct row {
        const char* path;
        double low;
    };
    const row rows[] = {
        {"\\Processor(_Total)\\% Processor Time", 0},  // a rate: measured over two samples
        {"\\System\\Processes", 1},
        {"\\System\\System Up Time", 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.path);
        double value = -1;
        EXPECT_EQ(0u, compute_counter_value_once("test", r.path, &value));
        EXPECT_GE(value, r.low);
    }
}

}  // namespace
