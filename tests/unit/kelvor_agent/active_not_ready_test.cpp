// An active CPU item whose answer only says that the collector has not yet
// sampled (or registered) its counters: checked again a second later while
// the thread is young, reported as not supported after that or when the
// collector has settled.
#include <gtest/gtest.h>

#include <string>

#include "kelvor_agent/active/active_checks.h"
#include "kelvor_agent/stats.h"
#include "kelvor_agent/thread_args.h"
#include "kvrcommon/clock.h"
#include "kvrsysinfo/cpu_items.h"
#include "kvrsysinfo/sysinfo.h"

namespace {

std::string answer;  // what the made-up collector says to every CPU item

int now_seconds() {
    timestamp ts;
    get_unique_timestamp(&ts);
    return ts.sec;
}

}  // namespace

TEST(ActiveNotReady, CpuItemWaitsForTheCollectorWithinItsBound) {
    ASSERT_EQ(0, register_builtin_metrics(nullptr));
    const int running = agent_running.exchange(1);
    cpu_collector_access access;
    access.is_up = [] { return answer != CPU_COLLECTOR_NOT_STARTED; };
    access.cpu_count = [] { return 1; };
    access.cpu_util = [](int, int, double*, std::string* error) {
        *error = answer;
        return FAIL;
    };
    set_cpu_collector_access(access);
    struct row {
        const char* name;
        const char* answer;
        bool collector_starting;  // the collector thread has yet to register its counters
        bool young;               // within the first minute of the thread
        bool waits;
    } rows[] = {
        {"second sample missing", "Performance counter is not ready.", false, true, true},
        {"second sample missing after a minute", "Performance counter is not ready.", false, false, false},
        {"counters not registered yet", "Collector is not started.", true, true, true},
        {"collector failed to start", "Collector is not started.", false, true, false},
        {"counters not registered after a minute", "Collector is not started.", true, false, false},
        {"another failure", "Invalid first parameter.", true, true, false},
    };
    for (const row& r : rows) {
        answer = r.answer;
        init_collector_data(1);
        get_collector_data()->start_tried = !r.collector_starting;
        active_context ctx;
        init_active_metrics(ctx, now_seconds());
        add_check(ctx.list, "system.cpu.util", "system.cpu.util", 30, 0, 0);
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
        release_collector_data();
    }
    set_cpu_collector_access({});
    agent_running = running;
    release_metrics();
}
