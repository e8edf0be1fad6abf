// The counter layer: the path grammar, the index rewriting of outside paths,
// the per-thread name cache and the one-shot measurement, through a scripted
// source; and the platform's own source for the counters it really has.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "kvrbase/common.h"
#include "kvrcounters/perfmon.h"
#include "kvrcounters/scripted_source.h"

namespace {

TEST(CounterPathText, ParsesAndMakesTheSamePath) {
    struct row {
        const char* path;
        bool split;
        const char* machine;
        const char* object;
        const char* parent;
        const char* instance;
        int index;
        const char* counter;
    };
    const row rows[] = {
        {"\\System\\Processes", false, "", "System", "", "", -1, "Processes"},
        {"\\Processor(_Total)\\% Processor Time", false, "", "Processor", "", "_Total", -1, "% Processor Time"},
        {"\\\\host\\Memory\\Available Bytes", false, "\\\\host", "Memory", "", "", -1, "Available Bytes"},
        {"\\LogicalDisk(/var/lib)\\% Free Space", false, "", "LogicalDisk", "", "/var/lib", -1, "% Free Space"},
        {"\\Process(a (2))\\Threads", false, "", "Process", "", "a (2)", -1, "Threads"},
        {"\\Thread(app/3#2)\\Context Switches/sec", true, "", "Thread", "app", "3", 2, "Context Switches/sec"},
        {"\\2\\674", false, "", "2", "", "", -1, "674"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.path);
        counter_path_elements e;
        ASSERT_EQ(parse_counter_path_text(r.path, &e, r.split), 0u);
        EXPECT_EQ(e.machine, r.machine);
        EXPECT_EQ(e.object, r.object);
        EXPECT_EQ(e.parent, r.parent);
        EXPECT_EQ(e.instance, r.instance);
        EXPECT_EQ(e.instance_index, r.index);
        EXPECT_EQ(e.counter, r.counter);
        std::string made;
        ASSERT_EQ(make_counter_path_text(e, &made, r.split), 0u);
        EXPECT_EQ(made, r.path);
    }
}

// What make writes, parse reads back into the same elements; elements that no
// path text could give back are refused instead of written as another path.
TEST(CounterPathText, MakeIsTheInverseOfParse) {
    struct row {
        const char* path;
        const char* parent;
        const char* instance;
        int index;
    };
    const row rows[] = {
        {"\\o(a#1#0)\\c", "", "a#1", 0},
        {"\\o(a#0)\\c", "", "a", 0},
        {"\\o(/a/b)\\c", "", "a/b", -1},
        {"\\o(p/a/b#3)\\c", "p", "a/b", 3},
        {"\\o(a#2147483647)\\c", "", "a", 2147483647},
        {"\\o(a#)\\c", "", "a#", -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.path);
        counter_path_elements e;
        ASSERT_EQ(parse_counter_path_text(r.path, &e, true), 0u);
        EXPECT_EQ(e.parent, r.parent);
        EXPECT_EQ(e.instance, r.instance);
        EXPECT_EQ(e.instance_index, r.index);
        std::string made;
        ASSERT_EQ(make_counter_path_text(e, &made, true), 0u);
        EXPECT_EQ(made, r.path);
    }
    // An index beyond what the elements hold is no index of theirs.
    for (const char* path : {"\\o(a#2147483648)\\c", "\\o(a#4294967297)\\c", "\\o(a#99999999999999999999)\\c"}) {
        counter_path_elements e;
        EXPECT_EQ(parse_counter_path_text(path, &e, true), PDH_CSTATUS_BAD_COUNTERNAME) << path;
    }

    struct unwritable {
        const char* what;
        counter_path_elements elements;
        bool split;
    };
    const unwritable cases[] = {
        {"an instance that reads as one with an index", {"", "o", "a#1", "", -1, "c"}, true},
        {"a parent with a slash", {"", "o", "i", "p/q", -1, "c"}, true},
        {"a parent without the instance grammar", {"", "o", "i", "p", -1, "c"}, false},
        {"an index without the instance grammar", {"", "o", "i", "", 2, "c"}, false},
        {"a parenthesis in the object", {"", "o(x)", "", "", -1, "c"}, false},
        {"a backslash in the counter", {"", "o", "", "", -1, "c\\d"}, false},
        {"an unbalanced instance", {"", "o", "a)b(", "", -1, "c"}, false},
        {"an index without an instance", {"", "o", "", "", 1, "c"}, true},
    };
    for (const unwritable& c : cases) {
        std::string made = "unchanged";
        EXPECT_NE(make_counter_path_text(c.elements, &made, c.split), 0u) << c.what;
        EXPECT_EQ(made, "unchanged") << c.what;
    }
}

TEST(CounterPathText, RefusesMalformedPaths) {
    for (const char* path : {"", "System\\Processes", "\\System", "\\System\\", "\\\\Processes",
                             "\\Processor(_Total\\% Processor Time", "\\Processor_Total)\\% Processor Time",
                             "\\Processor()\\% Processor Time", "\\(x)\\c", "\\Processor(a))(\\c"}) {
        counter_path_elements e;
        EXPECT_EQ(parse_counter_path_text(path, &e), PDH_CSTATUS_BAD_COUNTERNAME) << path;
    }
}

TEST(CheckCounterPath, RewritesNumericObjectAndCounterOnly) {
    scripted_source_scope scope;
    struct row {
        const char* in;
        int rc;
        const char* out;
    };
    const row rows[] = {
        {"\\2\\674", SUCCEED, "\\System\\System Up Time"},
        {"\\Processor(_Total)\\6", SUCCEED, "\\Processor(_Total)\\% Processor Time"},
        // Instances are never converted.
        {"\\Processor(0)\\% Idle Time", SUCCEED, "\\Processor(0)\\% Idle Time"},
        {"\\238(0)\\6", SUCCEED, "\\Processor(0)\\% Processor Time"},
        {"\\System\\Processes", SUCCEED, "\\System\\Processes"},
        // An unknown index becomes a name the source then refuses.
        {"\\2\\99999", SUCCEED, "\\System\\UnknownPerformanceCounter"},
        {"System\\Processes", FAIL, "System\\Processes"},
        {"\\Processor(0\\6", FAIL, "\\Processor(0\\6"},
    };
    for (const row& r : rows) {
        char path[PERF_MAX_COUNTER_PATH];
        strcpy(path, r.in);
        EXPECT_EQ(check_counter_path(path), r.rc) << r.in;
        EXPECT_STREQ(path, r.out) << r.in;
    }
}

TEST(CounterNames, CachedPerThreadAndFailuresNotCached) {
    scripted_source_scope scope;
    scope.source.names[7001] = "Seven";
    EXPECT_STREQ(get_counter_name(7001), "Seven");
    EXPECT_STREQ(get_counter_name(7001), "Seven");
    EXPECT_EQ(scope.source.lookups, 1);
    std::thread([] { EXPECT_STREQ(get_counter_name(7001), "Seven"); }).join();
    EXPECT_EQ(scope.source.lookups, 2);

    EXPECT_STREQ(get_counter_name(7002), "UnknownPerformanceCounter");
    scope.source.names[7002] = "Later";
    EXPECT_STREQ(get_counter_name(7002), "Later");
    EXPECT_EQ(scope.source.lookups, 4);
}

TEST(ComputeOnce, RateCounterTakesTwoSamplesInstantaneousOne) {
    scripted_source_scope scope;
    scope.source.counters["\\R\\rate"] = scripted_counter_def{true, false, false, {{5}, {7}}, 0, 0};
    scope.source.counters["\\G\\gauge"] = scripted_counter_def{false, false, false, {{42}}, 0, 0};
    double value = 0;
    EXPECT_EQ(compute_counter_value_once("test", "\\R\\rate", &value), 0u);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(scope.source.waits, 1);
    EXPECT_EQ(compute_counter_value_once("test", "\\G\\gauge", &value), 0u);
    EXPECT_EQ(value, 42);
    EXPECT_EQ(scope.source.waits, 1);
    EXPECT_EQ(compute_counter_value_once("test", "\\No\\such", &value), PDH_CSTATUS_NO_OBJECT);
    scope.source.counters["\\B\\bad"] = scripted_counter_def{false, false, false, {{1, 0, PDH_CALC_NEGATIVE_VALUE}}, 0, 0};
    EXPECT_EQ(compute_counter_value_once("test", "\\B\\bad", &value), PDH_CALC_NEGATIVE_VALUE);
}

TEST(ComputeOnce, FirstSampleStatusesTakeASecondSample) {
    const perf_status waiting[] = {PDH_CSTATUS_INVALID_DATA, PDH_INVALID_DATA, PDH_CALC_NEGATIVE_DENOMINATOR,
                                   PDH_CALC_NEGATIVE_TIMEBASE};
    for (perf_status status : waiting) {
        SCOPED_TRACE(status);
        scripted_source_scope scope;
        scope.source.counters["\\R\\r"] = scripted_counter_def{false, false, false, {{5, 0, status}, {7}}, 0, 0};
        double value = 0;
        EXPECT_EQ(compute_counter_value_once("test", "\\R\\r", &value), 0u);
        EXPECT_EQ(value, 7);
        EXPECT_EQ(scope.source.waits, 1);
    }
    // A failure of the second sample is the answer.
    scripted_source_scope scope;
    scope.source.counters["\\R\\r"] =
        scripted_counter_def{false, false, false, {{5, 0, PDH_INVALID_DATA}, {7, 0, PDH_INVALID_DATA}}, 0, 0};
    double value = -1;
    EXPECT_EQ(compute_counter_value_once("test", "\\R\\r", &value), PDH_INVALID_DATA);
    EXPECT_EQ(value, -1);
}

TEST(AddCounter, RefusedAtValidationReleasesTheHandle) {
    scripted_source_scope scope;
    scope.source.counters["\\V\\v"] = scripted_counter_def{};
    scope.source.counters["\\V\\v"].refused_at_validation = true;
    perf_query query = nullptr;
    ASSERT_EQ(open_pdh_query("test", &query), 0u);
    perf_counter_handle counter = nullptr;
    int state = 1;
    EXPECT_EQ(add_pdh_counter("test", &state, query, "\\V\\v", &counter), PDH_CSTATUS_NO_COUNTER);
    EXPECT_EQ(state, 0);
    EXPECT_EQ(counter, nullptr);
    EXPECT_EQ(scope.source.removed, 1);
}

// The platform's own source: under Wine PDH has only these two counters.
TEST(PlatformSource, KnownCountersAnswerUnknownOnesFail) {
    for (const char* path : {"\\Processor(_Total)\\% Processor Time", "\\System\\System Up Time"}) {
        double value = -1;
        EXPECT_EQ(compute_counter_value_once("test", path, &value), 0u) << path;
        EXPECT_GE(value, 0) << path;
    }
    double value = 0;
    EXPECT_NE(compute_counter_value_once("test", "\\NoSuchObject\\No Counter", &value), 0u);
    char path[PERF_MAX_COUNTER_PATH] = "\\System\\674";
    EXPECT_EQ(check_counter_path(path), SUCCEED);
    EXPECT_STREQ(path, "\\System\\System Up Time");
    char total[PERF_MAX_COUNTER_PATH] = "\\Processor(_Total)\\6";
    EXPECT_EQ(check_counter_path(total), SUCCEED);
    EXPECT_STREQ(total, "\\Processor(_Total)\\% Processor Time");
}

}  // namespace
