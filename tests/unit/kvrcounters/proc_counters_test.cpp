// The Linux counter source: /proc parsing with made-up files, the value rules
// of each kind of counter, and the real source on this machine.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "kvrcounters/linux/proc_counters.h"
#include "kvrcounters/perfmon.h"

namespace {

const char* stat_text =
    "cpu  100 10 50 800 40 0 0 0 0 0\n"
    "cpu0 60 10 30 380 20 0 0 0 0 0\n"
    "cpu1 40 0 20 420 20 0 0 0 0 0\n"
    "intr 1 2 3\nctxt 5000\nbtime 1\nprocesses 10\nprocs_running 3\nprocs_blocked 0\n";

const proc_counter_def& def_of(const char* object, const char* counter) {
    bool known = false;
    const proc_counter_def* def = find_proc_counter(object, counter, &known);
    EXPECT_NE(def, nullptr) << object << "\\" << counter;
    return *def;
}

TEST(ProcStat, ProcessorTimesAreTickShares) {
    proc_snapshot a, b;
    ASSERT_TRUE(parse_proc_stat(stat_text, &a));
    ASSERT_EQ(a.cpus.size(), 2u);
    // One second later: cpu0 was busy 80 of 100 ticks, cpu1 idle throughout.
    ASSERT_TRUE(parse_proc_stat("cpu  170 10 60 920 40 0 0 0\n"
                                "cpu0 130 10 40 400 20 0 0 0\n"
                                "cpu1 40 0 20 520 20 0 0 0\nctxt 5600\nprocs_running 1\n",
                                &b));
    struct row {
        const char* counter;
        const char* instance;
        double expected;
    };
    const row rows[] = {
        {"% Processor Time", "0", 80}, {"% User Time", "0", 70},       {"% Privileged Time", "0", 10},
        {"% Idle Time", "0", 20},      {"% Processor Time", "1", 0},   {"% Idle Time", "1", 100},
        {"% Processor Time", "_Total", 40},
    };
    for (const row& r : rows) {
        const proc_counter_def& def = def_of("Processor", r.counter);
        perf_raw_counter first = proc_raw_sample(def, r.instance, a, 0);
        perf_raw_counter second = proc_raw_sample(def, r.instance, b, 1000000000);
        perf_formatted_value value;
        EXPECT_EQ(proc_calculate(def, &first, nullptr, &value), PDH_CSTATUS_INVALID_DATA);
        ASSERT_EQ(proc_calculate(def, &second, &first, &value), 0u) << r.counter << " " << r.instance;
        EXPECT_DOUBLE_EQ(value.value, r.expected) << r.counter << " " << r.instance;
    }
    const proc_counter_def& ctxt = def_of("System", "Context Switches/sec");
    perf_raw_counter c1 = proc_raw_sample(ctxt, "", a, 0), c2 = proc_raw_sample(ctxt, "", b, 2000000000);
    perf_formatted_value value;
    ASSERT_EQ(proc_calculate(ctxt, &c2, &c1, &value), 0u);
    EXPECT_DOUBLE_EQ(value.value, 300);  // 600 switches in two seconds
    // Going backwards in either part is refused, never a value.
    EXPECT_EQ(proc_calculate(ctxt, &c1, &c2, &value), PDH_CALC_NEGATIVE_DENOMINATOR);
    c2.timestamp = 0;
    c1.timestamp = -1;
    c1.first_value = c2.first_value + 1;
    EXPECT_EQ(proc_calculate(ctxt, &c2, &c1, &value), PDH_CALC_NEGATIVE_VALUE);
    // The queue leaves out the sampling thread itself.
    const proc_counter_def& queue = def_of("System", "Processor Queue Length");
    EXPECT_EQ(proc_raw_sample(queue, "", a, 0).first_value, 2);
    EXPECT_EQ(proc_raw_sample(queue, "", b, 0).first_value, 0);
    // A processor that is not there is a missing instance.
    EXPECT_EQ(proc_raw_sample(def_of("Processor", "% Idle Time"), "2", a, 0).status, PDH_CSTATUS_NO_INSTANCE);
    EXPECT_FALSE(parse_proc_stat("intr 1\n", &a));
}

TEST(ProcFiles, OtherFilesParse) {
    proc_snapshot s;
    ASSERT_TRUE(parse_proc_meminfo("MemTotal: 100 kB\nMemAvailable: 50 kB\nCommitted_AS: 7 kB\n", &s));
    EXPECT_EQ(s.mem_available, 50 * 1024);
    EXPECT_EQ(s.committed, 7 * 1024);
    EXPECT_FALSE(parse_proc_meminfo("MemTotal: 100 kB\n", &s));
    ASSERT_TRUE(parse_proc_net_dev("Inter-|  Receive\n face |bytes\n  eth0: 100 2 0 0 0 0 0 0 300 4 0 0 0 0 0 0\n", &s));
    EXPECT_EQ(s.interfaces.at("eth0").rx_bytes, 100);
    EXPECT_EQ(s.interfaces.at("eth0").tx_packets, 4);
    ASSERT_TRUE(parse_proc_diskstats("   8       0 sda 1 0 16 0 2 0 32 0 0 250 0\n", &s));
    EXPECT_EQ(s.disks.at("sda").write_sectors, 32);
    EXPECT_EQ(s.disks.at("sda").io_ms, 250);
    ASSERT_TRUE(parse_proc_mounts("/dev/sda1 / ext4 rw 0 0\nx /mnt/a\\040b tmpfs rw 0 0\n", &s));
    ASSERT_EQ(s.mounts.size(), 2u);
    EXPECT_EQ(s.mounts[1], "/mnt/a b");
    ASSERT_TRUE(parse_proc_loadavg("0.00 0.01 0.05 2/345 6789\n", &s));
    EXPECT_EQ(s.threads, 345);
}

// Figures larger than 64 bits hold, from a kernel or a test's file, saturate at
// the largest value; the sums and products of the counters saturate with them.
TEST(ProcFiles, HugeFiguresSaturate) {
    constexpr int64_t max = INT64_MAX;
    proc_snapshot s;
    ASSERT_TRUE(parse_proc_stat("cpu  99999999999999999999 1 1 1 1 1 1\n"
                                "cpu0 99999999999999999999 99999999999999999999 1 1 1 1 1 1\n"
                                "ctxt 123456789012345678901234567890\n",
                                &s));
    EXPECT_EQ(s.total.user, max);
    EXPECT_EQ(s.cpus.at(0).nice, max);
    EXPECT_EQ(s.context_switches, max);
    EXPECT_EQ(s.cpus.at(0).total(), max);
    const proc_counter_def& busy = def_of("Processor", "% Processor Time");
    EXPECT_EQ(proc_raw_sample(busy, "0", s, 0).second_value, max);

    ASSERT_TRUE(parse_proc_meminfo("MemAvailable: 9007199254740993 kB\nCommitted_AS: 99999999999999999999 kB\n", &s));
    EXPECT_EQ(s.mem_available, max);
    EXPECT_EQ(s.committed, max);
    EXPECT_FALSE(parse_proc_meminfo("MemAvailable: -5 kB\nCommitted_AS: 1 kB\n", &s));

    ASSERT_TRUE(parse_proc_vmstat("pgmajfault 9223372036854775807\npswpout 9223372036854775807\n", &s));
    EXPECT_EQ(s.pages, max);

    ASSERT_TRUE(
        parse_proc_diskstats("   8 0 sda 1 0 9223372036854775807 0 2 0 -9223372036854775807 0 0 250 0\n", &s));
    EXPECT_EQ(proc_raw_sample(def_of("PhysicalDisk", "Disk Read Bytes/sec"), "sda", s, 0).first_value, max);
    EXPECT_EQ(proc_raw_sample(def_of("PhysicalDisk", "Disk Write Bytes/sec"), "sda", s, 0).first_value, INT64_MIN);
    ASSERT_TRUE(parse_proc_net_dev("  eth0: 1 9223372036854775807 0 0 0 0 0 0 1 9223372036854775807 0 0 0 0 0 0\n", &s));
    EXPECT_EQ(proc_raw_sample(def_of("Network Interface", "Packets/sec"), "eth0", s, 0).first_value, max);

    struct uptime_row {
        const char* text;
        bool parsed;
        int64_t ms;
    };
    const uptime_row uptimes[] = {
        {"12.5 40.0\n", true, 12500},
        {"1e300 0\n", true, max},
        {"9223372036854775.807 0\n", true, max},
        {"nan 0\n", false, 0},
        {"inf 0\n", false, 0},
        {"-1 0\n", false, 0},
        {"x\n", false, 0},
    };
    for (const uptime_row& r : uptimes) {
        proc_snapshot u;
        EXPECT_EQ(parse_proc_uptime(r.text, &u), r.parsed) << r.text;
        if (r.parsed) {
            EXPECT_EQ(u.uptime_ms, r.ms) << r.text;
        }
    }

    // A rate between samples at the two ends of the range is a value, not an overflow.
    const proc_counter_def& ctxt = def_of("System", "Context Switches/sec");
    perf_raw_counter first, second;
    first.first_value = INT64_MIN;
    first.timestamp = INT64_MIN;
    second.first_value = max;
    second.timestamp = max;
    perf_formatted_value value;
    ASSERT_EQ(proc_calculate(ctxt, &second, &first, &value), 0u);
    EXPECT_DOUBLE_EQ(value.value, 1e9);
    std::swap(first, second);
    EXPECT_EQ(proc_calculate(ctxt, &second, &first, &value), PDH_CALC_NEGATIVE_DENOMINATOR);
}

// The figure after the slash of /proc/loadavg counts threads: digits only, so
// that a sign or a word never turns into a count.
TEST(ProcFiles, LoadavgThreadsAreACount) {
    struct row {
        const char* text;
        bool parsed;
        int64_t threads;
    };
    const row rows[] = {
        {"0.00 0.01 0.05 2/345 6789\n", true, 345},
        {"0.00 0.01 0.05 2/99999999999999999999 1\n", true, INT64_MAX},
        {"0.00 0.01 0.05 2/-1 6789\n", false, 0},
        {"0.00 0.01 0.05 2/+7 6789\n", false, 0},
        {"0.00 0.01 0.05 2/x\n", false, 0},
        {"0.00 0.01 0.05 2/", false, 0},
    };
    for (const row& r : rows) {
        proc_snapshot s;
        EXPECT_EQ(parse_proc_loadavg(r.text, &s), r.parsed) << r.text;
        if (r.parsed) {
            EXPECT_EQ(s.threads, r.threads) << r.text;
        }
    }
}

TEST(LinuxSource, ObjectsCountersAndInstances) {
    struct row {
        const char* path;
        perf_status status;
    };
    const row rows[] = {
        {"\\Processor(_Total)\\% Processor Time", 0},
        {"\\Processor(0)\\% User Time", 0},
        {"\\System\\Processor Queue Length", 0},
        {"\\System\\Processes", 0},
        {"\\System\\Threads", 0},
        {"\\System\\System Up Time", 0},
        {"\\System\\Context Switches/sec", 0},
        {"\\Memory\\Available Bytes", 0},
        {"\\Memory\\Committed Bytes", 0},
        {"\\Memory\\Pages/sec", 0},
        {"\\Network Interface(lo)\\Packets/sec", 0},
        {"\\LogicalDisk(/)\\% Free Space", 0},
        {"\\LogicalDisk(/)\\Free Megabytes", 0},
        {"\\Processor(100000)\\% User Time", PDH_CSTATUS_NO_INSTANCE},
        {"\\Network Interface(no-such-if)\\Packets/sec", PDH_CSTATUS_NO_INSTANCE},
        {"\\LogicalDisk(/no/such/mount)\\% Free Space", PDH_CSTATUS_NO_INSTANCE},
        {"\\System\\No Such Counter", PDH_CSTATUS_NO_COUNTER},
        {"\\No Such Object\\Processes", PDH_CSTATUS_NO_OBJECT},
        {"\\\\otherhost\\System\\Processes", PDH_CSTATUS_NO_MACHINE},
    };
    perf_counter_source& source = platform_perf_counter_source();
    for (const row& r : rows) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(source.validate_path(r.path), r.status);
        if (r.status != 0) continue;
        double value = -1;
        ASSERT_EQ(compute_counter_value_once("test", r.path, &value), 0u);
        EXPECT_GE(value, 0);
    }
    double value = 0;
    ASSERT_EQ(compute_counter_value_once("test", "\\System\\Processes", &value), 0u);
    EXPECT_GT(value, 1);
}

}  // namespace
