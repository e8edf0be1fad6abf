// An active CPU item whose answer only says that the collector has not yet
// sampled (or registered) its counters: checked again a second later while
// the thread is young, reported as not supported after that or when the
// collector has settled.
#include <gtest/gtest.h>

#include <string>

#include "kelvor_agent/active/active_checks.h"
#include "kelvor_agent/thread_args.h"
#include "kvrbase/common.h"
#include "kvrcommon/clock.h"
#include "kvrcounters/perfstat.h"
#include "kvrcounters/scripted_source.h"
#include "kvrcounters/stats.h"
#include "kvrsysinfo/sysinfo.h"

namespace {

int now_seconds() {
    timestamp ts;
    get_unique_timestamp(&ts);
    return ts.sec;
}

// The collector's counters of a one-processor host; the processor time needs
// two samples, so it is not ready before the collector's second pass.
void script_one_processor(scripted_source& src) {
    for (const char* path : {"\\Processor(_Total)\\% Processor Time", "\\Processor(0)\\% Processor Time"})
        src.counters[path] = scripted_counter_def{true, false, false, {}, 0, 1};
    src.counters["\\System\\Processor Queue Length"] = scripted_counter_def{false, false, false, {}, 0, 1};
}

}  // namespace

TEST(ActiveNotReady, CpuItemWaitsForTheCollectorWithinItsBound) {
    ASSERT_EQ(0, register_builtin_metrics(nullptr));
    const int running = agent_running.exchange(1);
    scripted_source_scope scope;
    script_one_processor(scope.source);
    struct row {
        const char* name;
        const char* key;
        bool registered;          // the collector thread has registered the CPU counters
        bool collector_starting;  // the collector thread has yet to try that
        bool young;               // within the first minute of the thread
        bool waits;
        const char* answer;
    } rows[] = {
        {"second sample missing", "system.cpu.util", true, false, true, true, "Performance counter is not ready."},
        {"second sample missing after a minute", "system.cpu.util", true, false, false, false,
         "Performance counter is not ready."},
        {"counters not registered yet", "system.cpu.util", false, true, true, true, "Collector is not started."},
        {"collector failed to start", "system.cpu.util", false, false, true, false, "Collector is not started."},
        {"counters not registered after a minute", "system.cpu.util", false, true, false, false,
         "Collector is not started."},
        {"another failure", "system.cpu.util[1]", true, true, true, false, "Invalid first parameter."},
    };
    for (const row& r : rows) {
        ASSERT_EQ(SUCCEED, init_perf_collector(0)) << r.name;
        init_collector_data(1);
        if (r.registered) {
            ASSERT_EQ(SUCCEED, init_cpu_collector(get_collector_data())) << r.name;
        }
        get_collector_data()->start_tried = !r.collector_starting;
        active_context ctx;
        init_active_metrics(ctx, now_seconds());
        add_check(ctx.list, r.key, r.key, 30, 0, 0);
        const int before = now_seconds();
        ctx.not_ready_retry_until = r.young ? before + 60 : before;
        process_active_checks(ctx);
        const int after = now_seconds();
        const active_metric& metric = ctx.list.metrics.at(0);
        if (r.waits) {
            EXPECT_TRUE(ctx.buffer.data.empty()) << r.name;
            EXPECT_EQ(0, metric.state) << r.name;
            EXPECT_GE(metric.nextcheck, before + 1) << r.name;
            EXPECT_LE(metric.nextcheck, after + 1) << r.name;
        } else {
            ASSERT_EQ(1u, ctx.buffer.data.size()) << r.name;
            EXPECT_EQ(r.answer, ctx.buffer.data.front().value) << r.name;
            EXPECT_EQ(1, ctx.buffer.data.front().state) << r.name;
            EXPECT_EQ(1, metric.state) << r.name;
        }
        free_active_metrics(ctx);
        if (cpu_collector_is_up()) free_cpu_collector(get_collector_data());
        release_collector_data();
        close_perf_collector();
    }
    agent_running = running;
    release_metrics();
}
