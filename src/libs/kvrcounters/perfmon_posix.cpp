// The Linux counter source: PDH's query model over /proc. A query reads each
// file its counters need once per collection; counters keep their newest raw
// sample for the registry to read.
#include <dirent.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

#include "kvrbase/str.h"
#include "kvrcounters/linux/proc_counters.h"
#include "kvrcounters/perfmon.h"
#include "threads/threads.h"

namespace {

struct linux_query;

struct linux_counter {
    linux_query* query;
    const proc_counter_def* def;
    std::string instance;
    perf_raw_counter raw;
};

struct linux_query {
    std::vector<std::unique_ptr<linux_counter>> counters;
    proc_snapshot snapshot;  // reused between passes to keep its buffers
};

bool read_file(const char* path, std::string* text) {
    FILE* f = fopen(path, "re");
    if (!f) return false;
    text->clear();
    char buffer[8192];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text->append(buffer, n);
    fclose(f);
    return true;
}

int64_t count_processes() {
    DIR* dir = opendir("/proc");
    if (!dir) return 0;
    int64_t count = 0;
    while (dirent* e = readdir(dir))
        if (e->d_name[0] >= '1' && e->d_name[0] <= '9') ++count;
    closedir(dir);
    return count;
}

int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// One snapshot of what `sources` name; false when a file that must be there
// cannot be read.
bool take_snapshot(unsigned sources, const std::vector<std::string>& mounts, proc_snapshot* snapshot) {
    std::string text;
    if ((sources & PROC_STAT) && !(read_file("/proc/stat", &text) && parse_proc_stat(text, snapshot))) return false;
    if ((sources & PROC_MEMINFO) && !(read_file("/proc/meminfo", &text) && parse_proc_meminfo(text, snapshot)))
        return false;
    if ((sources & PROC_VMSTAT) && !(read_file("/proc/vmstat", &text) && parse_proc_vmstat(text, snapshot)))
        return false;
    if ((sources & PROC_NETDEV) && !(read_file("/proc/net/dev", &text) && parse_proc_net_dev(text, snapshot)))
        return false;
    if ((sources & PROC_DISKSTATS) &&
        !(read_file("/proc/diskstats", &text) && parse_proc_diskstats(text, snapshot)))
        return false;
    if ((sources & PROC_LOADAVG) && !(read_file("/proc/loadavg", &text) && parse_proc_loadavg(text, snapshot)))
        return false;
    if ((sources & PROC_UPTIME) && !(read_file("/proc/uptime", &text) && parse_proc_uptime(text, snapshot)))
        return false;
    if (sources & PROC_PIDS) snapshot->processes = count_processes();
    if (sources & PROC_MOUNTS) {
        if (!(read_file("/proc/self/mounts", &text) && parse_proc_mounts(text, snapshot))) return false;
        snapshot->mount_space.clear();
        for (const std::string& m : mounts) {
            if (std::find(snapshot->mounts.begin(), snapshot->mounts.end(), m) == snapshot->mounts.end()) continue;
            struct statvfs st;
            if (statvfs(m.c_str(), &st) != 0) continue;
            snapshot->mount_space[m] = proc_mount_space{static_cast<int64_t>(st.f_bavail * st.f_frsize),
                                                        static_cast<int64_t>(st.f_blocks * st.f_frsize)};
        }
    }
    return true;
}

// Finds the definition of a path: 0, or the status PDH gives for it.
perf_status resolve_path(const std::string& path, const proc_counter_def** def, std::string* instance) {
    counter_path_elements elements;
    perf_status status = parse_counter_path_text(path, &elements);
    if (status != 0) return status;
    if (!elements.machine.empty()) return PDH_CSTATUS_NO_MACHINE;
    bool object_known = false;
    *def = find_proc_counter(elements.object, elements.counter, &object_known);
    if (!*def) return object_known ? PDH_CSTATUS_NO_COUNTER : PDH_CSTATUS_NO_OBJECT;
    *instance = elements.instance;
    return 0;
}

class posix_perf_source final : public perf_counter_source {
public:
    perf_status open_query(perf_query* query) override {
        // The caller holds the query until close_query takes it back.
        *query = std::make_unique<linux_query>().release();
        return 0;
    }

    void close_query(perf_query query) override { std::unique_ptr<linux_query> owned(static_cast<linux_query*>(query)); }

    perf_status add_counter(perf_query query, const std::string& path, perf_counter_handle* counter) override {
        if (!query) return PDH_INVALID_HANDLE;
        const proc_counter_def* def = nullptr;
        std::string instance;
        perf_status status = resolve_path(path, &def, &instance);
        if (status != 0) return status;
        auto* q = static_cast<linux_query*>(query);
        q->counters.push_back(std::make_unique<linux_counter>(linux_counter{q, def, instance, {}}));
        q->counters.back()->raw.status = PDH_CSTATUS_INVALID_DATA;
        *counter = q->counters.back().get();
        return 0;
    }

    perf_status validate_path(const std::string& path) override {
        const proc_counter_def* def = nullptr;
        std::string instance;
        perf_status status = resolve_path(path, &def, &instance);
        if (status != 0) return status;
        proc_snapshot snapshot;
        if (!take_snapshot(def->sources, {instance}, &snapshot)) return PDH_NO_DATA;
        if (!proc_instance_exists(*def, instance, snapshot)) return PDH_CSTATUS_NO_INSTANCE;
        return 0;
    }

    perf_status remove_counter(perf_counter_handle counter) override {
        if (!counter) return PDH_INVALID_HANDLE;
        auto* c = static_cast<linux_counter*>(counter);
        auto& list = c->query->counters;
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (it->get() == c) {
                list.erase(it);
                return 0;
            }
        }
        return PDH_INVALID_HANDLE;
    }

    perf_status collect_query(perf_query query) override {
        if (!query) return PDH_INVALID_HANDLE;
        auto* q = static_cast<linux_query*>(query);
        if (q->counters.empty()) return PDH_NO_DATA;
        unsigned sources = 0;
        std::vector<std::string> mounts;
        for (const auto& c : q->counters) {
            sources |= c->def->sources;
            if (c->def->instances == proc_instances::mount) mounts.push_back(c->instance);
        }
        if (!take_snapshot(sources, mounts, &q->snapshot)) return PDH_NO_DATA;
        int64_t now = monotonic_ns();
        for (const auto& c : q->counters) c->raw = proc_raw_sample(*c->def, c->instance, q->snapshot, now);
        return 0;
    }

    perf_status get_raw_value(perf_counter_handle counter, perf_raw_counter* raw) override {
        if (!counter) return PDH_INVALID_HANDLE;
        *raw = static_cast<linux_counter*>(counter)->raw;
        return 0;
    }

    perf_status calculate(perf_counter_handle counter, const perf_raw_counter* newest,
                          const perf_raw_counter* previous, perf_formatted_value* value) override {
        if (!counter || !newest) return PDH_INVALID_ARGUMENT;
        return proc_calculate(*static_cast<linux_counter*>(counter)->def, newest, previous, value);
    }

    perf_status make_path(const counter_path_elements& elements, std::string* path) override {
        return make_counter_path_text(elements, path);
    }

    perf_status parse_path(const std::string& path, counter_path_elements* elements) override {
        return parse_counter_path_text(path, elements);
    }

    perf_status lookup_name(uint32_t index, std::string* name) override {
        const char* english = english_counter_name(index);
        if (!english) return PDH_INVALID_ARGUMENT;
        *name = english;
        return 0;
    }

    std::string error_text(perf_status status) override {
        const char* text;
        switch (status) {
            case PDH_CSTATUS_NO_MACHINE: text = "Unable to connect to the specified computer."; break;
            case PDH_CSTATUS_NO_INSTANCE: text = "The specified instance is not present."; break;
            case PDH_MORE_DATA: text = "There is more data to return than would fit in the supplied buffer."; break;
            case PDH_NO_DATA: text = "No data to return."; break;
            case PDH_CALC_NEGATIVE_DENOMINATOR: text = "A counter with a negative denominator value was detected."; break;
            case PDH_CALC_NEGATIVE_VALUE: text = "A counter with a negative value was detected."; break;
            case PDH_CALC_NEGATIVE_TIMEBASE: text = "A counter with a negative timebase value was detected."; break;
            case PDH_INVALID_DATA: text = "The specified data is not valid."; break;
            case PDH_CSTATUS_NO_OBJECT: text = "The specified object is not found on the system."; break;
            case PDH_CSTATUS_NO_COUNTER: text = "The specified counter could not be found."; break;
            case PDH_CSTATUS_INVALID_DATA: text = "The returned data is not valid."; break;
            case PDH_INVALID_HANDLE: text = "The handle is not a valid PDH object."; break;
            case PDH_INVALID_ARGUMENT: text = "A required argument is missing or incorrect."; break;
            case PDH_CSTATUS_BAD_COUNTERNAME:
                text = "Unable to parse the counter path. Check the format and syntax of the specified path.";
                break;
            default: text = "Unknown error."; break;
        }
        return format_string("[0x%08lX] %s", static_cast<unsigned long>(status), text);
    }

    void wait_between_samples() override { kvr_sleep_alertable(1000); }
};

}  // namespace

perf_counter_source& platform_perf_counter_source() {
    static posix_perf_source source;
    return source;
}

int perf_processor_count() {
    long n = sysconf(_SC_NPROCESSORS_CONF);
    return n > 0 ? static_cast<int>(n) : 1;
}
