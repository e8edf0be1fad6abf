// A counter registry of its own for each test: opened over a scripted counter
// source and a clock the test moves, and closed again with the collector
// record and the aliases that PerfCounter entries add.
#pragma once

#include <gtest/gtest.h>

#include <ctime>

#include "kvrbase/common.h"
#include "kvrcommon/alias.h"
#include "kvrcounters/perfstat.h"
#include "kvrcounters/scripted_source.h"
#include "kvrcounters/stats.h"

inline time_t fake_now = 1000000;
inline time_t fake_clock() { return fake_now; }

class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        fake_now = 1000000;
        set_perf_clock(fake_clock);
        ASSERT_EQ(init_perf_collector(1), SUCCEED);
    }
    void TearDown() override {
        release_collector_data();
        close_perf_collector();
        set_perf_clock(nullptr);
        alias_list_free();
    }
    scripted_source_scope scope;
    scripted_source& src = scope.source;
};
