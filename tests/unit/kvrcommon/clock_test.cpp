#include "kvrcommon/clock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

int64_t as_ns(const timestamp& ts) { return static_cast<int64_t>(ts.sec) * 1000000000 + ts.ns; }

TEST(Clock, StrictlyIncreasingAndNearTheWallClock) {
    timestamp previous;
    get_unique_timestamp(&previous);
    for (int i = 0; i < 100000; ++i) {
        timestamp ts;
        get_unique_timestamp(&ts);
        ASSERT_GT(as_ns(ts), as_ns(previous));
        ASSERT_GE(ts.ns, 0);
        ASSERT_LT(ts.ns, 1000000000);
        previous = ts;
    }
    // Within a few milliseconds of the wall clock, not merely in the same second.
    double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR(get_time_double(), now, 0.05);
    EXPECT_NEAR(get_ntp_time() - get_time_double(), 2208988800.0, 1.0);
}

}  // namespace
