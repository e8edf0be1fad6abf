// Parsing of the /proc files and the counter table of the Linux source. Pure
// functions: the source (perfmon_posix.cpp) reads the files and keeps time.
#include "kvrcounters/linux/proc_counters.h"

#include <cmath>
#include <cstring>
#include <sstream>
#include <string_view>

#include "kvrbase/str.h"

namespace {

constexpr unsigned STAT = PROC_STAT;

const proc_counter_def counter_table[] = {
    {"Processor", "% Processor Time", proc_instances::processor, proc_calc::tick_fraction, STAT, 1},
    {"Processor", "% User Time", proc_instances::processor, proc_calc::tick_fraction, STAT, 1},
    {"Processor", "% Privileged Time", proc_instances::processor, proc_calc::tick_fraction, STAT, 1},
    {"Processor", "% Idle Time", proc_instances::processor, proc_calc::tick_fraction, STAT, 1},
    {"System", "Processor Queue Length", proc_instances::none, proc_calc::gauge, STAT, 1},
    {"System", "Processes", proc_instances::none, proc_calc::gauge, PROC_PIDS, 1},
    {"System", "Threads", proc_instances::none, proc_calc::gauge, PROC_LOADAVG, 1},
    {"System", "System Up Time", proc_instances::none, proc_calc::gauge, PROC_UPTIME, 1},
    {"System", "Context Switches/sec", proc_instances::none, proc_calc::rate, STAT, 1},
    {"Memory", "Available Bytes", proc_instances::none, proc_calc::gauge, PROC_MEMINFO, 1},
    {"Memory", "Committed Bytes", proc_instances::none, proc_calc::gauge, PROC_MEMINFO, 1},
    {"Memory", "Pages/sec", proc_instances::none, proc_calc::rate, PROC_VMSTAT, 1},
    {"Network Interface", "Bytes Received/sec", proc_instances::interface, proc_calc::rate, PROC_NETDEV, 1},
    {"Network Interface", "Bytes Sent/sec", proc_instances::interface, proc_calc::rate, PROC_NETDEV, 1},
    {"Network Interface", "Packets/sec", proc_instances::interface, proc_calc::rate, PROC_NETDEV, 1},
    {"PhysicalDisk", "Disk Read Bytes/sec", proc_instances::disk, proc_calc::rate, PROC_DISKSTATS, 1},
    {"PhysicalDisk", "Disk Write Bytes/sec", proc_instances::disk, proc_calc::rate, PROC_DISKSTATS, 1},
    // Milliseconds busy per second, as a percentage.
    {"PhysicalDisk", "% Disk Time", proc_instances::disk, proc_calc::rate, PROC_DISKSTATS, 0.1},
    {"LogicalDisk", "% Free Space", proc_instances::mount, proc_calc::fraction, PROC_MOUNTS, 1},
    {"LogicalDisk", "Free Megabytes", proc_instances::mount, proc_calc::gauge, PROC_MOUNTS, 1},
};

bool starts_with(const char* line, const char* prefix) { return strncmp(line, prefix, strlen(prefix)) == 0; }

// The lines of a text without copying them; the text must outlive the cursor.
struct line_cursor {
    explicit line_cursor(const std::string& text) : at(text.data()), stop(text.data() + text.size()) {}
    bool next() {
        if (at >= stop) return false;
        begin = at;
        end = static_cast<const char*>(memchr(at, '\n', static_cast<size_t>(stop - at)));
        if (!end) end = stop;
        at = end + 1;
        return true;
    }
    const char* at;
    const char* stop;
    const char* begin = nullptr;
    const char* end = nullptr;
};

// The next unsigned decimal number before `end`, skipping blanks; a number
// beyond 64 bits reads as the largest value.
bool next_number(const char** cursor, const char* end, int64_t* value) {
    const char* p = *cursor;
    while (p < end && *p == ' ') ++p;
    if (p >= end || *p < '0' || *p > '9') return false;
    int64_t v = 0;
    while (p < end && *p >= '0' && *p <= '9') v = saturating_add(saturating_mul(v, 10), *p++ - '0');
    *value = v;
    *cursor = p;
    return true;
}

// The value of a "Name: value" line (meminfo, in kB) or "name value" (vmstat).
bool field_value(const std::string& text, const char* name, int64_t* value) {
    size_t len = strlen(name);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        if (end - pos > len && text.compare(pos, len, name) == 0 &&
            (text[pos + len] == ':' || text[pos + len] == ' ')) {
            const char* cursor = text.data() + pos + len + 1;
            return next_number(&cursor, text.data() + end, value);
        }
        pos = end + 1;
    }
    return false;
}

}  // namespace

bool parse_proc_stat(const std::string& text, proc_snapshot* snapshot) {
    bool have_total = false;
    snapshot->cpus.clear();
    for (line_cursor line(text); line.next();) {
        const char* p = line.begin;
        if (starts_with(p, "cpu")) {
            const char* name_end = p + 3;
            while (name_end < line.end && *name_end != ' ') ++name_end;
            proc_cpu_times t;
            int64_t* fields[] = {&t.user, &t.nice, &t.system, &t.idle, &t.iowait, &t.irq, &t.softirq, &t.steal};
            const char* cursor = name_end;
            int read = 0;
            for (int64_t* field : fields) {
                if (!next_number(&cursor, line.end, field)) break;
                ++read;
            }
            if (read < 7) return false;  // steal is missing on old kernels
            t.present = true;
            if (name_end == p + 3) {
                snapshot->total = t;
                have_total = true;
                continue;
            }
            const char* digits = p + 3;
            int64_t n = 0;
            if (!next_number(&digits, name_end, &n) || digits != name_end || n > 65535) continue;
            if (snapshot->cpus.size() <= static_cast<size_t>(n)) snapshot->cpus.resize(static_cast<size_t>(n) + 1);
            snapshot->cpus[static_cast<size_t>(n)] = t;
        } else if (starts_with(p, "ctxt ")) {
            const char* cursor = p + 5;
            next_number(&cursor, line.end, &snapshot->context_switches);
        } else if (starts_with(p, "procs_running ")) {
            const char* cursor = p + 14;
            next_number(&cursor, line.end, &snapshot->procs_running);
        }
    }
    return have_total;
}

bool parse_proc_meminfo(const std::string& text, proc_snapshot* snapshot) {
    int64_t available = 0, committed = 0;
    if (!field_value(text, "MemAvailable", &available) || !field_value(text, "Committed_AS", &committed)) return false;
    snapshot->mem_available = saturating_mul(available, 1024);
    snapshot->committed = saturating_mul(committed, 1024);
    return true;
}

bool parse_proc_vmstat(const std::string& text, proc_snapshot* snapshot) {
    int64_t major = 0, swapped_out = 0;
    if (!field_value(text, "pgmajfault", &major)) return false;
    field_value(text, "pswpout", &swapped_out);
    snapshot->pages = saturating_add(major, swapped_out);
    return true;
}

bool parse_proc_net_dev(const std::string& text, proc_snapshot* snapshot) {
    std::istringstream in(text);
    std::string line;
    snapshot->interfaces.clear();
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        size_t start = line.find_first_not_of(' ');
        std::string name = line.substr(start, colon - start);
        std::istringstream fields(line.substr(colon + 1));
        proc_net_counters c;
        int64_t skip;
        fields >> c.rx_bytes >> c.rx_packets >> skip >> skip >> skip >> skip >> skip >> skip >> c.tx_bytes >>
            c.tx_packets;
        if (!fields) continue;
        snapshot->interfaces[name] = c;
    }
    return true;
}

bool parse_proc_diskstats(const std::string& text, proc_snapshot* snapshot) {
    std::istringstream in(text);
    std::string line;
    snapshot->disks.clear();
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        int64_t major, minor, reads, reads_merged, read_sectors, read_ms, writes, writes_merged, write_sectors,
            write_ms, in_flight, io_ms;
        std::string name;
        fields >> major >> minor >> name >> reads >> reads_merged >> read_sectors >> read_ms >> writes >>
            writes_merged >> write_sectors >> write_ms >> in_flight >> io_ms;
        if (!fields) continue;
        snapshot->disks[name] = proc_disk_counters{read_sectors, write_sectors, io_ms};
    }
    return true;
}

bool parse_proc_loadavg(const std::string& text, proc_snapshot* snapshot) {
    // "0.00 0.01 0.05 2/345 6789": the total after the slash counts threads, so
    // it is read as digits alone; a sign or a word is no count.
    size_t slash = text.find('/');
    if (slash == std::string::npos) return false;
    const char* cursor = text.c_str() + slash + 1;
    return next_number(&cursor, text.c_str() + text.size(), &snapshot->threads);
}

bool parse_proc_uptime(const std::string& text, proc_snapshot* snapshot) {
    char* end = nullptr;
    double seconds = strtod(text.c_str(), &end);
    if (end == text.c_str() || !std::isfinite(seconds) || seconds < 0) return false;
    // 2^63 is the first double beyond the range; below it the cast is defined.
    const double ms = seconds * 1000;
    snapshot->uptime_ms = ms >= 9223372036854775808.0 ? INT64_MAX : static_cast<int64_t>(ms);
    return true;
}

bool parse_proc_mounts(const std::string& text, proc_snapshot* snapshot) {
    snapshot->mounts.clear();
    for (line_cursor line(text); line.next();) {
        // "device mount-point type options ..."
        const char* device_end = static_cast<const char*>(memchr(line.begin, ' ', static_cast<size_t>(line.end - line.begin)));
        if (!device_end) continue;
        const char* mount = device_end + 1;
        const char* mount_end = static_cast<const char*>(memchr(mount, ' ', static_cast<size_t>(line.end - mount)));
        if (!mount_end) mount_end = line.end;
        if (mount_end > mount)
            snapshot->mounts.push_back(unescape_octal(std::string_view(mount, static_cast<size_t>(mount_end - mount))));
    }
    return true;
}

const proc_counter_def* find_proc_counter(const std::string& object, const std::string& counter, bool* object_known) {
    *object_known = false;
    for (const proc_counter_def& def : counter_table) {
        if (object != def.object) continue;
        *object_known = true;
        if (counter == def.counter) return &def;
    }
    return nullptr;
}

namespace {

const proc_cpu_times* cpu_of(const std::string& instance, const proc_snapshot& snapshot) {
    if (instance == "_Total") return &snapshot.total;
    if (instance.empty() || instance.size() > 5 || instance.find_first_not_of("0123456789") != std::string::npos)
        return nullptr;
    size_t n = static_cast<size_t>(strtoul(instance.c_str(), nullptr, 10));
    if (n >= snapshot.cpus.size() || !snapshot.cpus[n].present) return nullptr;
    return &snapshot.cpus[n];
}

}  // namespace

bool proc_instance_exists(const proc_counter_def& def, const std::string& instance, const proc_snapshot& snapshot) {
    switch (def.instances) {
        case proc_instances::none: return instance.empty();
        case proc_instances::processor: return cpu_of(instance, snapshot) != nullptr;
        case proc_instances::interface: return snapshot.interfaces.count(instance) != 0;
        case proc_instances::disk: return snapshot.disks.count(instance) != 0;
        case proc_instances::mount:
            for (const std::string& m : snapshot.mounts)
                if (m == instance) return true;
            return false;
    }
    return false;
}

perf_raw_counter proc_raw_sample(const proc_counter_def& def, const std::string& instance,
                                 const proc_snapshot& snapshot, int64_t timestamp_ns) {
    perf_raw_counter raw;
    raw.timestamp = timestamp_ns;
    raw.second_value = 1;
    if (!proc_instance_exists(def, instance, snapshot)) {
        raw.status = PDH_CSTATUS_NO_INSTANCE;
        return raw;
    }
    std::string_view counter = def.counter;
    if (def.instances == proc_instances::processor) {
        const proc_cpu_times& t = *cpu_of(instance, snapshot);
        raw.second_value = t.total();
        if (counter == "% Processor Time") raw.first_value = t.total() - t.idle_all();
        else if (counter == "% User Time") raw.first_value = saturating_add(t.user, t.nice);
        else if (counter == "% Privileged Time")
            raw.first_value = saturating_add(saturating_add(t.system, t.irq), t.softirq);
        else raw.first_value = t.idle_all();
    } else if (def.instances == proc_instances::interface) {
        const proc_net_counters& c = snapshot.interfaces.at(instance);
        if (counter == "Bytes Received/sec") raw.first_value = c.rx_bytes;
        else if (counter == "Bytes Sent/sec") raw.first_value = c.tx_bytes;
        else raw.first_value = saturating_add(c.rx_packets, c.tx_packets);
    } else if (def.instances == proc_instances::disk) {
        const proc_disk_counters& c = snapshot.disks.at(instance);
        if (counter == "Disk Read Bytes/sec") raw.first_value = saturating_mul(c.read_sectors, 512);
        else if (counter == "Disk Write Bytes/sec") raw.first_value = saturating_mul(c.write_sectors, 512);
        else raw.first_value = c.io_ms;
    } else if (def.instances == proc_instances::mount) {
        auto space = snapshot.mount_space.find(instance);
        if (space == snapshot.mount_space.end()) {
            raw.status = PDH_CSTATUS_NO_INSTANCE;
            return raw;
        }
        raw.first_value = space->second.available;
        raw.second_value = counter == "% Free Space" ? space->second.total : 1024 * 1024;
    } else if (counter == "Processor Queue Length") {
        // The sampling thread itself is running while it reads.
        raw.first_value = snapshot.procs_running > 0 ? snapshot.procs_running - 1 : 0;
    } else if (counter == "Processes") {
        raw.first_value = snapshot.processes;
    } else if (counter == "Threads") {
        raw.first_value = snapshot.threads;
    } else if (counter == "System Up Time") {
        raw.first_value = snapshot.uptime_ms;
        raw.second_value = 1000;
    } else if (counter == "Context Switches/sec") {
        raw.first_value = snapshot.context_switches;
    } else if (counter == "Available Bytes") {
        raw.first_value = snapshot.mem_available;
    } else if (counter == "Committed Bytes") {
        raw.first_value = snapshot.committed;
    } else if (counter == "Pages/sec") {
        raw.first_value = snapshot.pages;
    }
    return raw;
}

namespace {

// a - b, exact while it fits in 64 bits, else as near as a double gets.
double difference(int64_t a, int64_t b) {
    int64_t d;
    if (!__builtin_sub_overflow(a, b, &d)) return static_cast<double>(d);
    return static_cast<double>(a) - static_cast<double>(b);
}

}  // namespace

perf_status proc_calculate(const proc_counter_def& def, const perf_raw_counter* newest,
                           const perf_raw_counter* previous, perf_formatted_value* value) {
    *value = perf_formatted_value{};
    if (def.calc == proc_calc::gauge || def.calc == proc_calc::fraction) {
        if (newest->second_value <= 0) return PDH_CALC_NEGATIVE_DENOMINATOR;
        double v = static_cast<double>(newest->first_value) / static_cast<double>(newest->second_value);
        value->value = def.calc == proc_calc::fraction ? 100 * v : v;
        return 0;
    }
    // Rates need two samples, as PDH's own do.
    if (previous == nullptr) {
        value->status = PDH_CSTATUS_INVALID_DATA;
        return PDH_CSTATUS_INVALID_DATA;
    }
    const double delta = difference(newest->first_value, previous->first_value);
    const double base = def.calc == proc_calc::rate ? difference(newest->timestamp, previous->timestamp)
                                                   : difference(newest->second_value, previous->second_value);
    if (base <= 0) return PDH_CALC_NEGATIVE_DENOMINATOR;
    if (delta < 0) return PDH_CALC_NEGATIVE_VALUE;
    if (def.calc == proc_calc::rate)
        value->value = def.scale * delta * 1e9 / base;
    else
        value->value = 100.0 * delta / base;
    return 0;
}
