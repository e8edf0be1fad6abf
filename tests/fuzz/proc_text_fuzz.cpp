// The /proc and mount table texts as the Linux items and counters read them, and
// the arithmetic the items and counters do on their figures. Byte 0 picks the
// file; the rest is its text, or two texts parted by a NUL byte (two samples of
// the same file, a second apart, for the counters).
//
// Beyond the sanitizers (a figure from the kernel must never be undefined
// behaviour, however large) it checks that every counter of the file's table
// rows gives, when its status is valid, a finite value of at least zero; that
// vm.memory.size and system.swap.size give a used amount within the total and
// percentages within 0 to 100; that vfs.fs.size does the same with figures from
// the text; and that the mount table lists each mount point once, with a real
// file system type.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "kvrcounters/linux/proc_counters.h"
#include "kvrlog/log.h"
#include "kvrsysinfo/common/host_items.h"
#include "kvrsysinfo/item_result.h"

namespace {

enum file_kind { STAT, MEMINFO, VMSTAT, NET_DEV, DISKSTATS, LOADAVG, UPTIME, MOUNTS, MOUNTINFO, NET_TCP, KINDS };

// Every row of the counter table by its names, with an instance of each kind.
struct counter_name {
    const char* object;
    const char* counter;
};
const counter_name counters[] = {
    {"Processor", "% Processor Time"},         {"Processor", "% User Time"},
    {"Processor", "% Privileged Time"},        {"Processor", "% Idle Time"},
    {"System", "Processor Queue Length"},      {"System", "Processes"},
    {"System", "Threads"},                     {"System", "System Up Time"},
    {"System", "Context Switches/sec"},        {"Memory", "Available Bytes"},
    {"Memory", "Committed Bytes"},             {"Memory", "Pages/sec"},
    {"Network Interface", "Bytes Received/sec"}, {"Network Interface", "Bytes Sent/sec"},
    {"Network Interface", "Packets/sec"},      {"PhysicalDisk", "Disk Read Bytes/sec"},
    {"PhysicalDisk", "Disk Write Bytes/sec"},  {"PhysicalDisk", "% Disk Time"},
    {"LogicalDisk", "% Free Space"},           {"LogicalDisk", "Free Megabytes"},
};

bool parse(file_kind kind, const std::string& text, proc_snapshot* s) {
    switch (kind) {
        case STAT: return parse_proc_stat(text, s);
        case MEMINFO: return parse_proc_meminfo(text, s);
        case VMSTAT: return parse_proc_vmstat(text, s);
        case NET_DEV: return parse_proc_net_dev(text, s);
        case DISKSTATS: return parse_proc_diskstats(text, s);
        case LOADAVG: return parse_proc_loadavg(text, s);
        case UPTIME: return parse_proc_uptime(text, s);
        case MOUNTS: {
            if (!parse_proc_mounts(text, s)) return false;
            // The space of each mount point as statvfs would give it: figures from
            // the text's length, so that they vary with the input.
            int64_t figure = static_cast<int64_t>(text.size()) << 20;
            for (const std::string& m : s->mounts) s->mount_space[m] = {figure / 3, figure++};
            return true;
        }
        default: return false;
    }
}

// The instances a counter of this row can have in the two samples.
std::set<std::string> instances_of(const proc_counter_def& def, const proc_snapshot& a, const proc_snapshot& b) {
    std::set<std::string> out;
    for (const proc_snapshot* s : {&a, &b}) {
        switch (def.instances) {
            case proc_instances::none: out.insert(""); break;
            case proc_instances::processor:
                out.insert("_Total");
                for (size_t i = 0; i < s->cpus.size() && i < 8; ++i) out.insert(std::to_string(i));
                break;
            case proc_instances::interface:
                for (const auto& [name, c] : s->interfaces) out.insert(name);
                break;
            case proc_instances::disk:
                for (const auto& [name, c] : s->disks) out.insert(name);
                break;
            case proc_instances::mount:
                for (const std::string& m : s->mounts) out.insert(m);
                break;
        }
    }
    return out;
}

void check_counters(file_kind kind, const std::string& first_text, const std::string& second_text) {
    proc_snapshot first, second;
    const bool first_ok = parse(kind, first_text, &first);
    const bool second_ok = parse(kind, second_text, &second);
    if (!first_ok && !second_ok) return;
    for (const counter_name& name : counters) {
        bool object_known = false;
        const proc_counter_def* def = find_proc_counter(name.object, name.counter, &object_known);
        FUZZ_CHECK(def != nullptr, "no row for %s/%s", name.object, name.counter);
        for (const std::string& instance : instances_of(*def, first, second)) {
            // One sample alone, and the second a second after the first.
            const perf_raw_counter older = proc_raw_sample(*def, instance, first, 1000000000);
            const perf_raw_counter newer = proc_raw_sample(*def, instance, second, 2000000000);
            for (const perf_raw_counter* previous : {static_cast<const perf_raw_counter*>(nullptr), &older}) {
                if (newer.status != 0 || (previous != nullptr && previous->status != 0)) continue;
                perf_formatted_value value;
                if (proc_calculate(*def, &newer, previous, &value) != 0 || value.status != 0) continue;
                FUZZ_CHECK(std::isfinite(value.value) && value.value >= 0, "%s\\%s(%s): %g", name.object,
                           name.counter, instance.c_str(), value.value);
            }
        }
    }
}

// A uint64 result of the item, or a double; each must exist after ITEM_OK.
double figure(item_result& result) {
    if (const uint64_t* u = get_result_uint64(result)) return static_cast<double>(*u);
    const double* d = get_result_double(result);
    FUZZ_CHECK(d != nullptr, "a result without a value");
    return *d;
}

// The modes of a size item: used within the total, percentages within 0..100.
template <typename Value>
void check_sizes(const char* item, Value value, const char* const* modes, size_t mode_count) {
    double total = -1;
    for (size_t i = 0; i < mode_count; ++i) {
        item_result result;
        if (value(modes[i], result) != 0) continue;
        const double v = figure(result);
        const std::string mode = modes[i];
        if (mode == "total") total = v;
        if (mode[0] == 'p') FUZZ_CHECK(v >= 0 && v <= 100, "%s[%s] = %g", item, modes[i], v);
        if ((mode == "used" || mode == "free") && total >= 0)
            FUZZ_CHECK(v <= total, "%s[%s] = %.0f above the total %.0f", item, modes[i], v, total);
    }
}

void check_items(const std::string& text) {
    uint64_t total = 0, available = 0;
    if (meminfo_value(text, "MemTotal", &total) == 0 && meminfo_value(text, "MemAvailable", &available) == 0) {
        static const char* const modes[] = {"total", "free", "available", "used", "pused", "pavailable"};
        const memory_figures f{total, available};
        check_sizes("vm.memory.size", [&](const char* mode, item_result& r) { return memory_size_value(mode, f, r); },
                    modes, std::size(modes));
    }
    uint64_t swap_total = 0, swap_free = 0;
    if (meminfo_value(text, "SwapTotal", &swap_total) == 0 && meminfo_value(text, "SwapFree", &swap_free) == 0) {
        static const char* const modes[] = {"total", "free", "used", "pfree"};
        const swap_figures f{swap_total, swap_free};
        check_sizes("system.swap.size", [&](const char* mode, item_result& r) { return swap_size_value(mode, f, r); },
                    modes, std::size(modes));
        // A file system of the same figures, as statvfs might give them.
        static const char* const fs_modes[] = {"total", "free", "used", "pfree", "pused"};
        check_sizes("vfs.fs.size",
                    [&](const char* mode, item_result& r) { return fs_size_value(mode, swap_total, swap_free, r); },
                    fs_modes, std::size(fs_modes));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log_open(LOG_TYPE_CONSOLE, LOG_LEVEL_EMPTY, nullptr, 0, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const file_kind kind = static_cast<file_kind>(data[0] % KINDS);
    const std::string whole(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t nul = whole.find('\0');
    const std::string first = whole.substr(0, nul);
    const std::string second = nul == std::string::npos ? first : whole.substr(nul + 1);

    switch (kind) {
        case MEMINFO:
            check_counters(kind, first, second);
            check_items(first);
            break;
        case UPTIME: {
            check_counters(kind, first, second);
            uint64_t seconds = 0;
            parse_proc_uptime(std::string_view(first), &seconds);
            break;
        }
        case MOUNTINFO: {
            std::set<std::string> seen;
            for (const fs_entry& e : parse_mountinfo(first)) {
                FUZZ_CHECK(!e.name.empty() && seen.insert(e.name).second, "mount point [%s] listed again or empty",
                           e.name.c_str());
                FUZZ_CHECK(is_real_fs_type(e.type), "[%s] of type [%s] listed", e.name.c_str(), e.type.c_str());
            }
            break;
        }
        case NET_TCP: {
            std::vector<uint16_t> ports;
            parse_proc_net_tcp(first, &ports);
            // The interface figures of /proc/net/dev, by the name of its first line.
            if_counters c;
            const std::string name = first.substr(0, first.find_first_of(": \n"));
            if (parse_proc_net_dev(std::string_view(first), name, &c) == 0) {
                for (const char* mode : {"bytes", "packets", "errors", "dropped"}) {
                    item_result r;
                    if_counter_value(if_direction::total, mode, c, false, r);
                }
            }
            break;
        }
        default: check_counters(kind, first, second);
    }
    return 0;
}
