// The counter registry and the CPU collector through a scripted counter
// source and an injected clock: rings and averages, the entry states, the
// retry of failed counters and the one-shot measurement.
#include <gtest/gtest.h>

#include "kvrbase/common.h"
#include "kvrcommon/alias.h"
#include "kvrcounters/perfstat.h"
#include "kvrcounters/registry_fixture.h"
#include "kvrcounters/stats.h"
#include "kvrsysinfo/item_key.h"
#include "kvrsysinfo/perf_items.h"

namespace {

std::vector<double> newest_values(const perf_counter_entry* e) {
    std::vector<double> out;
    int i = e->newest;
    for (int k = 0; k < e->filled; ++k) {
        out.push_back(e->ring[static_cast<size_t>(i)]);
        i = i == 0 ? e->ring_size - 1 : i - 1;
    }
    return out;
}

TEST_F(Registry, RingWrapsAveragesAndGrowsKeepingValues) {
    src.counters["\\G\\g"] = scripted_counter_def{false, false, false, {{1}, {2}, {3}, {4}}, 0, 0};
    std::string error;
    perf_counter_entry* e = add_perf_counter(nullptr, "\\G\\g", 3, &error);
    ASSERT_NE(e, nullptr);
    for (int i = 0; i < 4; ++i) collect_perfstat();
    EXPECT_EQ(e->ring, (std::vector<double>{4, 2, 3}));
    EXPECT_EQ(e->newest, 0);
    EXPECT_EQ(e->filled, 3);
    EXPECT_EQ(e->running_sum, 9);
    EXPECT_EQ(average_perf_counter_values(e, 3), 3);
    EXPECT_EQ(average_perf_counter_values(e, 2), 3.5);

    grow_perf_counter_ring(e, 5);
    EXPECT_EQ(e->ring_size, 5);
    EXPECT_EQ(e->newest, 0);
    EXPECT_EQ(e->filled, 3);
    EXPECT_EQ(newest_values(e), (std::vector<double>{4, 3, 2}));
    EXPECT_EQ(average_perf_counter_values(e, 5), 3);
    // New values fill the room, then overwrite the oldest first.
    src.counters["\\G\\g"].steps = {{5}, {6}, {7}};
    for (int i = 0; i < 3; ++i) collect_perfstat();
    EXPECT_EQ(newest_values(e), (std::vector<double>{7, 6, 5, 4, 3}));
    EXPECT_EQ(e->running_sum, 25);
}

TEST_F(Registry, StatesOfRateAndInstantaneousCounters) {
    src.counters["\\R\\rate"] = scripted_counter_def{true, false, false, {}, 10, 0};
    src.counters["\\G\\gauge"] = scripted_counter_def{false, false, false, {}, 20, 0};
    std::string error;
    perf_counter_entry* rate = add_perf_counter(nullptr, "\\R\\rate", 5, &error);
    perf_counter_entry* gauge = add_perf_counter(nullptr, "\\G\\gauge", 5, &error);
    ASSERT_TRUE(rate && gauge);
    EXPECT_EQ(rate->state, COUNTER_ADDED);
    double value = 0;
    EXPECT_EQ(get_perf_counter_value(rate, 5, &value, &error), FAIL);
    EXPECT_EQ(error, "Performance counter is not ready.");
    collect_perfstat();
    EXPECT_EQ(rate->state, COUNTER_AWAITING_SECOND);
    EXPECT_EQ(gauge->state, COUNTER_READY);
    collect_perfstat();
    EXPECT_EQ(rate->state, COUNTER_READY);
    EXPECT_EQ(rate->filled, 1);
    EXPECT_EQ(gauge->filled, 2);
    ASSERT_EQ(get_perf_counter_value(rate, 5, &value, &error), SUCCEED);
    EXPECT_EQ(value, 10);
}

TEST_F(Registry, CalculationOutcomes) {
    struct row {
        perf_status raw_status, calc_status;
        int state_after;
        int filled_after;
    };
    const row rows[] = {
        {0, PDH_CALC_NEGATIVE_DENOMINATOR, COUNTER_READY, 1},  // ignored: ring and state unchanged
        {0, PDH_CALC_NEGATIVE_VALUE, COUNTER_READY, 1},
        {0, PDH_CSTATUS_INVALID_DATA, COUNTER_AWAITING_SECOND, 1},
        {0, PDH_CSTATUS_NO_COUNTER, COUNTER_UNSUPPORTED, 0},  // any other failure deactivates
        {PDH_CSTATUS_NO_INSTANCE, 0, COUNTER_UNSUPPORTED, 0},  // an unreadable sample too
        {0, 0, COUNTER_READY, 2},
    };
    int n = 0;
    for (const row& r : rows) {
        std::string path = "\\C\\case" + std::to_string(n++);
        src.counters[path] = scripted_counter_def{false, false, false, {{7}, {9, r.raw_status, r.calc_status}}, 0, 0};
        std::string error;
        perf_counter_entry* e = add_perf_counter(nullptr, path.c_str(), 10, &error);
        ASSERT_NE(e, nullptr);
        collect_perfstat();
        collect_perfstat();
        SCOPED_TRACE(path);
        EXPECT_EQ(e->state, r.state_after);
        EXPECT_EQ(e->filled, r.filled_after);
        if (r.filled_after == 1) {
            EXPECT_EQ(e->running_sum, 7);
        }
        drop_perf_counter(e);
    }
}

// What a first calculation may answer for a rate counter that has only one
// sample: each waits for the second, anything else is a failure.
TEST_F(Registry, FirstSampleStatuses) {
    struct row {
        perf_status first_status;
        int state_after_first;
        int state_after_second;
        std::vector<double> values;
    };
    const row rows[] = {
        {PDH_CSTATUS_INVALID_DATA, COUNTER_AWAITING_SECOND, COUNTER_READY, {8}},
        {PDH_INVALID_DATA, COUNTER_AWAITING_SECOND, COUNTER_READY, {8}},
        {PDH_CALC_NEGATIVE_DENOMINATOR, COUNTER_AWAITING_SECOND, COUNTER_READY, {8}},
        {PDH_CALC_NEGATIVE_TIMEBASE, COUNTER_AWAITING_SECOND, COUNTER_READY, {8}},
        {PDH_CSTATUS_NO_COUNTER, COUNTER_UNSUPPORTED, COUNTER_UNSUPPORTED, {}},
    };
    int n = 0;
    for (const row& r : rows) {
        std::string path = "\\F\\first" + std::to_string(n++);
        src.counters[path] = scripted_counter_def{false, false, false, {{3, 0, r.first_status}, {8}}, 0, 0};
        std::string error;
        perf_counter_entry* e = add_perf_counter(nullptr, path.c_str(), 10, &error);
        ASSERT_NE(e, nullptr);
        SCOPED_TRACE(path);
        collect_perfstat();
        EXPECT_EQ(e->state, r.state_after_first);
        EXPECT_EQ(e->filled, 0);
        collect_perfstat();
        EXPECT_EQ(e->state, r.state_after_second);
        EXPECT_EQ(newest_values(e), r.values);
        drop_perf_counter(e);
    }
}

TEST_F(Registry, CounterThatDisappearsComesBackAfterTheRetry) {
    src.counters["\\G\\g"] = scripted_counter_def{false, false, false, {{1}, {2, PDH_CSTATUS_NO_INSTANCE}, {3}}, 0, 0};
    std::string error;
    perf_counter_entry* e = add_perf_counter(nullptr, "\\G\\g", 10, &error);
    collect_perfstat();
    collect_perfstat();
    EXPECT_EQ(e->state, COUNTER_UNSUPPORTED);
    EXPECT_EQ(e->filled, 0);
    fake_now += PERF_RETRY_SECONDS - 1;
    collect_perfstat();
    EXPECT_EQ(e->state, COUNTER_UNSUPPORTED);  // not yet retried
    fake_now += 1;
    collect_perfstat();
    EXPECT_EQ(e->state, COUNTER_READY);
    EXPECT_EQ(newest_values(e), (std::vector<double>{3}));
}

TEST_F(Registry, FailedCollectionResetsEveryEntry) {
    src.counters["\\G\\g"] = scripted_counter_def{false, false, false, {}, 5, 0};
    std::string error;
    perf_counter_entry* e = add_perf_counter(nullptr, "\\G\\g", 10, &error);
    collect_perfstat();
    ASSERT_EQ(e->state, COUNTER_READY);
    src.collect_status = PDH_NO_DATA;
    collect_perfstat();
    EXPECT_EQ(e->state, COUNTER_UNSUPPORTED);
    EXPECT_EQ(e->filled, 0);
    EXPECT_EQ(e->running_sum, 0);
}

TEST_F(Registry, ByPathMeasuresOnceThenAveragesAndGrows) {
    src.counters["\\System\\Processes"] = scripted_counter_def{false, false, false, {}, 1, 1};
    double value = 0;
    std::string error;
    // The first request is answered on the spot.
    ASSERT_EQ(get_perf_counter_value_by_path("\\System\\Processes", 10, &value, &error), SUCCEED);
    EXPECT_EQ(value, 1);
    for (int i = 0; i < 12; ++i) collect_perfstat();  // values 2 ... 13
    ASSERT_EQ(get_perf_counter_value_by_path("\\System\\Processes", 10, &value, &error), SUCCEED);
    EXPECT_EQ(value, 8.5);  // 4 ... 13
    ASSERT_EQ(get_perf_counter_value_by_path("\\System\\Processes", 60, &value, &error), SUCCEED);
    EXPECT_EQ(value, 8.5);  // the grown ring kept its ten values
    collect_perfstat();     // 14
    ASSERT_EQ(get_perf_counter_value_by_path("\\System\\Processes", 60, &value, &error), SUCCEED);
    EXPECT_EQ(value, 9);  // 4 ... 14
    ASSERT_EQ(get_perf_counter_value_by_path("\\System\\Processes", 10, &value, &error), SUCCEED);
    EXPECT_EQ(value, 9.5);  // 5 ... 14

}

std::vector<std::string> listed_paths() {
    std::vector<std::string> paths;
    for (perf_counter_entry* e = perf_counter_list_head(); e; e = e->next) paths.push_back(e->counter_path);
    return paths;
}

TEST_F(Registry, PathThatFailsItsFirstMeasurementLeavesNoEntry) {
    src.counters["\\G\\kept"] = scripted_counter_def{false, false, false, {}, 3, 0};
    src.counters["\\G\\gone(x)"] = scripted_counter_def{false, true, false, {}, 0, 0};
    src.counters["\\G\\refused"] = scripted_counter_def{false, false, true, {}, 0, 0};
    struct row {
        const char* path;
        const char* error;  // after each of two requests
    };
    const row rows[] = {
        {"\\No\\such", "Invalid performance counter format."},       // unknown object
        {"\\G\\refused", "Invalid performance counter format."},     // refused at validation
        {"\\G\\gone(x)", ""},  // a missing instance: the one-shot fails and leaves no text
    };
    double value = 0;
    std::string error;
    ASSERT_EQ(get_perf_counter_value_by_path("\\G\\kept", 5, &value, &error), SUCCEED);
    for (const row& r : rows) {
        SCOPED_TRACE(r.path);
        for (int attempt = 0; attempt < 2; ++attempt) {
            error.clear();
            EXPECT_EQ(get_perf_counter_value_by_path(r.path, 900, &value, &error), FAIL);
            EXPECT_EQ(error, r.error);
            EXPECT_EQ(listed_paths(), (std::vector<std::string>{"\\G\\kept"}));
        }
    }
    EXPECT_EQ(requested_perf_counter_count(), 1u);
    collect_perfstat();
    ASSERT_EQ(get_perf_counter_value_by_path("\\G\\kept", 5, &value, &error), SUCCEED);
    EXPECT_EQ(value, 3);
}

TEST_F(Registry, RequestedEntryIsDroppedAfterItsIdleTime) {
    for (const char* p : {"\\G\\a", "\\G\\b", "\\G\\collector", "\\G\\named", "\\G\\shared"})
        src.counters[p] = scripted_counter_def{false, false, false, {}, 1, 1};
    double value = 0;
    std::string error;
    for (const char* p : {"\\G\\a", "\\G\\b", "\\G\\shared"})
        ASSERT_EQ(get_perf_counter_value_by_path(p, 10, &value, &error), SUCCEED) << p;
    // The collector's own and the PerfCounter lines never expire; an entry a
    // request made and the collector then shares is the collector's from then on.
    ASSERT_NE(add_perf_counter(nullptr, "\\G\\collector", 10, &error), nullptr);
    ASSERT_NE(add_perf_counter(nullptr, "\\G\\shared", 10, &error), nullptr);
    ASSERT_NE(add_perf_counter("named", "\\G\\named", 10, &error), nullptr);
    EXPECT_EQ(requested_perf_counter_count(), 2u);

    const time_t start = fake_now;
    auto pass_until = [](time_t t) {
        while (fake_now < t) {
            fake_now += 1;
            collect_perfstat();
        }
    };
    pass_until(start + 600);
    ASSERT_EQ(get_perf_counter_value_by_path("\\G\\a", 10, &value, &error), SUCCEED);
    pass_until(start + PERF_REQUESTED_IDLE_SECONDS - 1);
    EXPECT_EQ(listed_paths().size(), 5u);
    // At most a sweep period after its idle time, b is gone; a, named a minute later, stays.
    pass_until(start + PERF_REQUESTED_IDLE_SECONDS + 60);
    EXPECT_EQ(listed_paths(),
              (std::vector<std::string>{"\\G\\named", "\\G\\collector", "\\G\\shared", "\\G\\a"}));
    // The list still holds together: a goes on being sampled.
    ASSERT_EQ(get_perf_counter_value_by_path("\\G\\a", 1, &value, &error), SUCCEED);
    double before = value;
    collect_perfstat();
    ASSERT_EQ(get_perf_counter_value_by_path("\\G\\a", 1, &value, &error), SUCCEED);
    EXPECT_EQ(value, before + 1);

    // A clock that goes back does not keep an entry for ever.
    fake_now -= 100000;
    pass_until(fake_now + PERF_REQUESTED_IDLE_SECONDS + 60);
    EXPECT_EQ(listed_paths(), (std::vector<std::string>{"\\G\\named", "\\G\\collector", "\\G\\shared"}));
    EXPECT_EQ(requested_perf_counter_count(), 0u);
    ASSERT_EQ(get_perf_counter_value_by_name("named", &value, &error), SUCCEED);
    // A dropped path asked for again is measured on the spot and registered anew.
    ASSERT_EQ(get_perf_counter_value_by_path("\\G\\b", 10, &value, &error), SUCCEED);
    EXPECT_EQ(requested_perf_counter_count(), 1u);
}

TEST_F(Registry, RequestedEntriesAreCappedUntilOneIsIdle) {
    auto path_of = [](size_t i) { return "\\G(" + std::to_string(i) + ")\\v"; };
    for (size_t i = 0; i <= PERF_MAX_REQUESTED_COUNTERS; ++i)
        src.counters[path_of(i)] = scripted_counter_def{false, false, false, {}, 1, 0};
    src.counters["\\G\\collector"] = scripted_counter_def{false, false, false, {}, 1, 0};
    src.counters["\\G\\named"] = scripted_counter_def{false, false, false, {}, 1, 0};
    double value = 0;
    std::string error;
    for (size_t i = 0; i < PERF_MAX_REQUESTED_COUNTERS; ++i)
        ASSERT_EQ(get_perf_counter_value_by_path(path_of(i).c_str(), 1, &value, &error), SUCCEED) << i;
    const std::string full = path_of(PERF_MAX_REQUESTED_COUNTERS);
    EXPECT_EQ(get_perf_counter_value_by_path(full.c_str(), 1, &value, &error), FAIL);
    EXPECT_EQ(error, "Too many performance counters requested: the limit is 10000.");
    EXPECT_EQ(listed_paths().size(), PERF_MAX_REQUESTED_COUNTERS);
    // Known paths are still answered; the collector and PerfCounter lines are not capped.
    EXPECT_EQ(get_perf_counter_value_by_path(path_of(7).c_str(), 1, &value, &error), SUCCEED);
    EXPECT_NE(add_perf_counter(nullptr, "\\G\\collector", 60, &error), nullptr);
    ASSERT_NE(add_perf_counter("named", "\\G\\named", 10, &error), nullptr);
    EXPECT_EQ(listed_paths().size(), PERF_MAX_REQUESTED_COUNTERS + 2);
    // The item says so too.
    item_request request;
    ASSERT_EQ(parse_item_request(("perf_counter[" + full + "]").c_str(), &request), 0);
    item_result result;
    EXPECT_EQ(perf_counter_item(request, result), ITEM_FAIL);
    ASSERT_NE(get_result_message(result), nullptr);
    EXPECT_EQ(*get_result_message(result), "Too many performance counters requested: the limit is 10000.");

    // Once the others have been idle long enough, a new path gets in at once,
    // without waiting for the collector's sweep.
    fake_now += PERF_REQUESTED_IDLE_SECONDS - 1;
    ASSERT_EQ(get_perf_counter_value_by_path(path_of(7).c_str(), 1, &value, &error), SUCCEED);
    fake_now += 1;
    error.clear();
    EXPECT_EQ(get_perf_counter_value_by_path(full.c_str(), 1, &value, &error), SUCCEED) << error;
    EXPECT_EQ(requested_perf_counter_count(), 2u);
    EXPECT_EQ(listed_paths(),
              (std::vector<std::string>{full, "\\G\\named", "\\G\\collector", path_of(7)}));
}

TEST_F(Registry, NotRunningReportsItself) {
    close_perf_collector();
    double value = 0;
    std::string error;
    EXPECT_EQ(get_perf_counter_value_by_path("\\G\\g", 1, &value, &error), FAIL);
    EXPECT_EQ(error, "Performance collector is not started.");
    error.clear();
    EXPECT_EQ(get_perf_counter_value_by_name("n", &value, &error), FAIL);
    EXPECT_EQ(error, "Performance collector is not started.");
    EXPECT_EQ(add_perf_counter(nullptr, "\\G\\g", 1, &error), nullptr);
}

// ---- the CPU collector

class Collector : public Registry {
protected:
    void script_processors(int count) {
        src.counters["\\Processor(_Total)\\% Processor Time"] = scripted_counter_def{true, false, false, {}, 0, 1};
        for (int i = 0; i < count; ++i)
            src.counters["\\Processor(" + std::to_string(i) + ")\\% Processor Time"] =
                scripted_counter_def{true, false, false, {}, 0, 1};
        src.counters["\\System\\Processor Queue Length"] = scripted_counter_def{false, false, false, {}, 0, 1};
    }
};

TEST_F(Collector, AveragesOverOneFiveAndFifteenMinutes) {
    script_processors(1);
    init_collector_data(1);
    collector_data* data = get_collector_data();
    ASSERT_EQ(init_cpu_collector(data), SUCCEED);
    ASSERT_TRUE(cpu_collector_is_up());
    perf_counter_entry* queue = data->queue_counter;
    double value = 0;
    std::string error;
    // Queue values 0, 1, 2, ...: one per pass.
    for (int pass = 0; pass < 30; ++pass) collect_perfstat();
    // Shorter than a minute so far: the mean of what there is.
    ASSERT_EQ(get_perf_counter_value(queue, 60, &value, &error), SUCCEED);
    EXPECT_DOUBLE_EQ(value, 14.5);
    for (int pass = 30; pass < 1000; ++pass) collect_perfstat();
    auto mean_of_last = [](int n) { return (999.0 + (1000 - n)) / 2; };
    for (int n : {60, 300, 900}) {
        ASSERT_EQ(get_perf_counter_value(queue, n, &value, &error), SUCCEED);
        EXPECT_DOUBLE_EQ(value, mean_of_last(n)) << n;
    }
    // Rate counters: one value fewer, starting at the second pass.
    ASSERT_EQ(get_perf_counter_value(data->cpu_counters[1], 900, &value, &error), SUCCEED);
    EXPECT_DOUBLE_EQ(value, mean_of_last(900));
    free_cpu_collector(data);
    EXPECT_FALSE(cpu_collector_is_up());
    EXPECT_EQ(perf_counter_list_head(), nullptr);
}

TEST_F(Collector, ReaderHoldingAnEntryTheCollectorDroppedGetsNoValue) {
    script_processors(1);
    init_collector_data(1);
    collector_data* data = get_collector_data();
    ASSERT_EQ(init_cpu_collector(data), SUCCEED);
    collect_perfstat();
    collect_perfstat();
    perf_counter_entry* held = data->queue_counter;  // taken while the collector was up
    free_cpu_collector(data);
    double value = 0;
    std::string error;
    EXPECT_EQ(get_perf_counter_value(held, 60, &value, &error), FAIL);
    EXPECT_EQ(error, "Performance counter is not ready.");
}

TEST_F(Collector, ProcessorCountThatChanges) {
    script_processors(2);
    init_collector_data(2);
    collector_data* data = get_collector_data();
    ASSERT_EQ(init_cpu_collector(data), SUCCEED);
    collect_perfstat();
    collect_perfstat();
    std::vector<uint64_t> states;
    ASSERT_EQ(list_cpu_states(&states), SUCCEED);
    EXPECT_EQ(states, (std::vector<uint64_t>{COUNTER_READY, COUNTER_READY}));
    // Processor 1 goes offline: its entry is deactivated, the others go on.
    src.counters["\\Processor(1)\\% Processor Time"].instance_missing = true;
    collect_perfstat();
    states.clear();
    ASSERT_EQ(list_cpu_states(&states), SUCCEED);
    EXPECT_EQ(states, (std::vector<uint64_t>{COUNTER_READY, COUNTER_UNSUPPORTED}));
    // It comes back and is picked up at the next retry, then needs two samples.
    src.counters["\\Processor(1)\\% Processor Time"].instance_missing = false;
    fake_now += PERF_RETRY_SECONDS;
    collect_perfstat();
    EXPECT_EQ(data->cpu_counters[2]->state, COUNTER_AWAITING_SECOND);
    collect_perfstat();
    EXPECT_EQ(data->cpu_counters[2]->state, COUNTER_READY);
    free_cpu_collector(data);
}

TEST_F(Collector, MissingProcessorCounterLeavesTheCollectorDown) {
    script_processors(1);
    src.counters.erase("\\Processor(0)\\% Processor Time");
    src.counters["\\System\\Processes"] = scripted_counter_def{};
    std::string error;
    ASSERT_NE(add_perf_counter(nullptr, "\\System\\Processes", 5, &error), nullptr);
    init_collector_data(1);
    collector_data* data = get_collector_data();
    EXPECT_EQ(init_cpu_collector(data), FAIL);
    free_cpu_collector(data);
    EXPECT_FALSE(cpu_collector_is_up());
    std::vector<uint64_t> states;
    EXPECT_EQ(list_cpu_states(&states), FAIL);
    // The user's counter is still sampled; of the collector's only the refused
    // path stays, unsupported, as every refused path does.
    std::vector<std::string> paths;
    for (perf_counter_entry* e = perf_counter_list_head(); e; e = e->next) paths.push_back(e->counter_path);
    EXPECT_EQ(paths, (std::vector<std::string>{"\\Processor(0)\\% Processor Time", "\\System\\Processes"}));
}

TEST_F(Collector, PerfCounterLineSharesTheTotalAndOutlivesTheCollector) {
    script_processors(1);
    std::string error;
    perf_counter_entry* user = add_perf_counter("cpu", "\\Processor(_Total)\\% Processor Time", 900, &error);
    ASSERT_NE(user, nullptr);
    init_collector_data(1);
    collector_data* data = get_collector_data();
    ASSERT_EQ(init_cpu_collector(data), SUCCEED);
    EXPECT_EQ(data->cpu_counters[0], user);
    free_cpu_collector(data);
    EXPECT_EQ(perf_counter_list_head(), user);
}

}  // namespace
