// The Linux counter source's data: one snapshot of the /proc figures the
// counters need, parsed by pure functions, and the table of objects and
// counters with the way each turns its raw samples into a value.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kvrcounters/perfmon.h"

// Sums and products of /proc figures stop at the ends of the 64-bit range: the
// figures come from a file and may be as large as it likes.
inline int64_t saturating_add(int64_t a, int64_t b) {
    int64_t sum;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? INT64_MAX : INT64_MIN;
}

inline int64_t saturating_mul(int64_t a, int64_t b) {
    int64_t product;
    if (!__builtin_mul_overflow(a, b, &product)) return product;
    return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
}

struct proc_cpu_times {
    int64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    bool present = false;
    int64_t total() const {
        int64_t sum = 0;
        for (int64_t part : {user, nice, system, idle, iowait, irq, softirq, steal}) sum = saturating_add(sum, part);
        return sum;
    }
    int64_t idle_all() const { return saturating_add(idle, iowait); }
};

struct proc_net_counters {
    int64_t rx_bytes = 0, rx_packets = 0, tx_bytes = 0, tx_packets = 0;
};

struct proc_disk_counters {
    int64_t read_sectors = 0, write_sectors = 0, io_ms = 0;
};

// Which files a snapshot reads.
enum proc_source_bits : unsigned {
    PROC_STAT = 0x01,
    PROC_MEMINFO = 0x02,
    PROC_VMSTAT = 0x04,
    PROC_NETDEV = 0x08,
    PROC_DISKSTATS = 0x10,
    PROC_LOADAVG = 0x20,
    PROC_PIDS = 0x40,
    PROC_UPTIME = 0x80,
    PROC_MOUNTS = 0x100,
};

struct proc_mount_space {
    int64_t available = 0, total = 0;  // bytes
};

struct proc_snapshot {
    proc_cpu_times total;
    std::vector<proc_cpu_times> cpus;  // by processor number
    int64_t procs_running = 0;
    int64_t context_switches = 0;
    int64_t mem_available = 0;  // bytes
    int64_t committed = 0;      // bytes
    int64_t pages = 0;          // major faults and pages swapped out
    std::map<std::string, proc_net_counters> interfaces;
    std::map<std::string, proc_disk_counters> disks;
    std::vector<std::string> mounts;
    std::map<std::string, proc_mount_space> mount_space;  // of the mounts asked for
    int64_t threads = 0;
    int64_t processes = 0;
    int64_t uptime_ms = 0;
};

// Each returns false when the text lacks what it must hold.
bool parse_proc_stat(const std::string& text, proc_snapshot* snapshot);
bool parse_proc_meminfo(const std::string& text, proc_snapshot* snapshot);
bool parse_proc_vmstat(const std::string& text, proc_snapshot* snapshot);
bool parse_proc_net_dev(const std::string& text, proc_snapshot* snapshot);
bool parse_proc_diskstats(const std::string& text, proc_snapshot* snapshot);
bool parse_proc_loadavg(const std::string& text, proc_snapshot* snapshot);
bool parse_proc_uptime(const std::string& text, proc_snapshot* snapshot);
bool parse_proc_mounts(const std::string& text, proc_snapshot* snapshot);

enum class proc_calc {
    gauge,          // first / second
    fraction,       // 100 * first / second
    rate,           // scale * delta(first) per second of delta(timestamp, ns)
    tick_fraction,  // 100 * delta(first) / delta(second)
};

enum class proc_instances { none, processor, interface, disk, mount };

struct proc_counter_def {
    const char* object;
    const char* counter;
    proc_instances instances;
    proc_calc calc;
    unsigned sources;
    double scale;
};

// The definition of object/counter (exact English names), or null; `object_known`
// tells an unknown object from an unknown counter.
const proc_counter_def* find_proc_counter(const std::string& object, const std::string& counter, bool* object_known);

// Whether the instance exists in the snapshot (always true when the object has
// none and none is given).
bool proc_instance_exists(const proc_counter_def& def, const std::string& instance, const proc_snapshot& snapshot);
// The raw sample of one counter from a snapshot taken at `timestamp_ns`.
perf_raw_counter proc_raw_sample(const proc_counter_def& def, const std::string& instance,
                                 const proc_snapshot& snapshot, int64_t timestamp_ns);
perf_status proc_calculate(const proc_counter_def& def, const perf_raw_counter* newest,
                           const perf_raw_counter* previous, perf_formatted_value* value);
