// The PerfCounter lines of the configuration: each becomes a named entry of
// the counter registry with its alias, and the first bad one stops the agent.
#include <gtest/gtest.h>

#include <string>

#include "kelvor_agent/user_items.h"
#include "kvrcommon/alias.h"
#include "kvrcounters/registry_fixture.h"

namespace {

TEST_F(Registry, PerfCounterSettingsMakeNamedEntriesAndAliases) {
    src.counters["\\System\\Processes"] = scripted_counter_def{false, false, false, {}, 2, 2};
    read_perf_counter_settings({"disk,\"\\System\\Processes\",60", "disk,\"\\System\\Processes\",10"});
    EXPECT_STREQ(get_alias("disk"), "__UserPerfCounter[disk]");
    perf_counter_entry* e = perf_counter_list_head();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->next, nullptr);  // the second line with that name is ignored
    EXPECT_EQ(e->ring_size, 60);
    collect_perfstat();
    collect_perfstat();  // 2, 4
    double value = 0;
    std::string error;
    ASSERT_EQ(get_perf_counter_value_by_name("disk", &value, &error), SUCCEED);
    EXPECT_EQ(value, 3);
    EXPECT_EQ(get_perf_counter_value_by_name("nope", &value, &error), FAIL);
    EXPECT_EQ(error, "Unknown performance counter name: nope.");
}

TEST_F(Registry, BadPerfCounterSettingsStopTheAgent) {
    src.counters["\\System\\Processes"] = scripted_counter_def{};
    const char* values[] = {"a,\\System\\Processes,0", "a,\\System\\Processes,901", "a,\\System\\Processes,abc",
                            "a,System\\Processes,60", "a,\\No\\such,60", "a,\\System\\Processes,60,x"};
    for (const char* v : values)
        EXPECT_EXIT(read_perf_counter_settings({v}), ::testing::ExitedWithCode(1), "") << v;
}

}  // namespace
