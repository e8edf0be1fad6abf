// The judging half of the host items, fed with made-up system figures.
#include "kvrsysinfo/common/host_items.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kvrsysinfo/common/cpu.h"
#include "kvrsysinfo/cpu_items.h"

namespace {

item_request request_of(const char* key) {
    item_request request;
    EXPECT_EQ(0, parse_item_request(key, &request)) << key;
    return request;
}

// One expected outcome: an unsigned, a double, a string or a message.
struct outcome {
    int rc;
    unsigned type;  // RESULT_UINT64, RESULT_DOUBLE, RESULT_STRING, RESULT_TEXT or RESULT_MESSAGE
    uint64_t ui = 0;
    double dbl = 0;
    const char* text = nullptr;
};
outcome ui(uint64_t v) { return {ITEM_OK, RESULT_UINT64, v}; }
outcome dbl(double v) { return {ITEM_OK, RESULT_DOUBLE, 0, v}; }
outcome msg(const char* m) { return {ITEM_FAIL, RESULT_MESSAGE, 0, 0, m}; }

void expect_outcome(const outcome& want, int rc, const item_result& r, const std::string& what) {
    SCOPED_TRACE(what);
    ASSERT_EQ(want.rc, rc);
    ASSERT_EQ(want.type, r.types);
    switch (want.type) {
        case RESULT_UINT64: EXPECT_EQ(want.ui, r.value_uint64); break;
        case RESULT_DOUBLE: EXPECT_NEAR(want.dbl, r.value_double, 1e-9); break;
        case RESULT_STRING: EXPECT_EQ(want.text, r.value_string); break;
        case RESULT_TEXT: EXPECT_EQ(want.text, r.value_text); break;
        case RESULT_MESSAGE: EXPECT_EQ(want.text, r.message); break;
    }
}

// --- CPU ---------------------------------------------------------------------

struct fake_collector {
    static inline bool up = true;
    static inline int count = 4;
    static inline int last_index = -1;
    static inline int last_seconds = 0;
    static inline int rc = SUCCEED;
    static inline std::string error;
    static inline std::vector<uint64_t> states;

    static cpu_collector_access access() {
        cpu_collector_access a;
        a.is_up = [] { return up; };
        a.cpu_count = [] { return count; };
        a.cpu_util = [](int index, int seconds, double* value, std::string* e) {
            last_index = index;
            last_seconds = seconds;
            *value = index * 10.0 + seconds / 60.0;  // tells which counter and period were read
            *e = error;
            return rc;
        };
        a.queue_length = [](int seconds, double* value, std::string* e) {
            last_seconds = seconds;
            *value = 8.0 * seconds / 60;
            *e = error;
            return rc;
        };
        a.list_states = [](std::vector<uint64_t>* s) {
            if (!up) return FAIL;
            *s = states;
            return SUCCEED;
        };
        return a;
    }
    static void reset() {
        up = true;
        count = 4;
        rc = SUCCEED;
        error.clear();
        last_index = -1;
        last_seconds = 0;
    }
};

TEST(CpuItems, Util) {
    struct row {
        const char* key;
        outcome want;
        int index;  // counter read, -1 when none
    } rows[] = {
        {"system.cpu.util", dbl(1), 0},
        {"system.cpu.util[all,system,avg1]", dbl(1), 0},
        {"system.cpu.util[,,avg5]", dbl(5), 0},
        {"system.cpu.util[0,,avg15]", dbl(10 + 15), 1},
        {"system.cpu.util[3]", dbl(40 + 1), 4},
        {"system.cpu.util[4]", msg("Invalid first parameter."), -1},
        {"system.cpu.util[-1]", msg("Invalid first parameter."), -1},
        {"system.cpu.util[ALL]", msg("Invalid first parameter."), -1},
        {"system.cpu.util[1x]", msg("Invalid first parameter."), -1},
        {"system.cpu.util[,user]", msg("Invalid second parameter."), -1},
        {"system.cpu.util[,,avg2]", msg("Invalid third parameter."), -1},
        {"system.cpu.util[,,AVG1]", msg("Invalid third parameter."), -1},
        {"system.cpu.util[,,,]", msg("Too many parameters."), -1},
    };
    for (const row& r : rows) {
        fake_collector::reset();
        item_result result;
        const int rc = cpu_util_item(request_of(r.key), fake_collector::access(), result);
        expect_outcome(r.want, rc, result, r.key);
        EXPECT_EQ(r.index, fake_collector::last_index) << r.key;
    }
}

TEST(CpuItems, CollectorStates) {
    const cpu_collector_access access = fake_collector::access();
    fake_collector::reset();
    fake_collector::up = false;
    item_result r1, r2, r3;
    // Not started comes before the parameter count.
    expect_outcome(msg("Collector is not started."), cpu_util_item(request_of("system.cpu.util[,,,]"), access, r1),
                   r1, "util down");
    expect_outcome(msg("Collector is not started."),
                   cpu_load_item(request_of("system.cpu.load[,,]"), access, 4, r2), r2, "load down");
    expect_outcome(msg("Collector in not started."), cpu_discovery_item(access, r3), r3, "discovery down");

    struct row {
        int rc;
        const char* error;
        const char* want;
    } rows[] = {
        {FAIL, "Performance counter is not ready.", "Performance counter is not ready."},
        {FAIL, "", "Cannot obtain performance information from collector."},
    };
    for (const row& r : rows) {
        fake_collector::reset();
        fake_collector::rc = r.rc;
        fake_collector::error = r.error;
        item_result u, l;
        expect_outcome(msg(r.want), cpu_util_item(request_of("system.cpu.util"), access, u), u, r.want);
        expect_outcome(msg(r.want), cpu_load_item(request_of("system.cpu.load"), access, 4, l), l, r.want);
    }
}

TEST(CpuItems, Load) {
    struct row {
        const char* key;
        int cpus;
        outcome want;
    } rows[] = {
        {"system.cpu.load", 4, dbl(8)},
        {"system.cpu.load[all,avg5]", 4, dbl(40)},
        {"system.cpu.load[percpu,avg5]", 4, dbl(10)},
        {"system.cpu.load[percpu,avg15]", 3, dbl(40)},
        {"system.cpu.load[percpu]", 0, msg("Cannot obtain number of CPUs.")},
        {"system.cpu.load[each]", 4, msg("Invalid first parameter.")},
        {"system.cpu.load[,avg2]", 4, msg("Invalid second parameter.")},
        {"system.cpu.load[,,]", 4, msg("Too many parameters.")},
    };
    for (const row& r : rows) {
        fake_collector::reset();
        item_result result;
        expect_outcome(r.want, cpu_load_item(request_of(r.key), fake_collector::access(), r.cpus, result), result,
                       r.key);
    }
}

TEST(CpuItems, DiscoveryNamesEveryState) {
    fake_collector::reset();
    fake_collector::states = {3, 1, 2, 0};
    item_result result;
    ASSERT_EQ(ITEM_OK, cpu_discovery_item(fake_collector::access(), result));
    EXPECT_EQ(
        "{\"data\":[{\"{#CPU.NUMBER}\":0,\"{#CPU.STATUS}\":\"online\"},"
        "{\"{#CPU.NUMBER}\":1,\"{#CPU.STATUS}\":\"unknown\"},"
        "{\"{#CPU.NUMBER}\":2,\"{#CPU.STATUS}\":\"offline\"},"
        "{\"{#CPU.NUMBER}\":3,\"{#CPU.STATUS}\":\"offline\"}]}",
        result.value_string);
}

TEST(CpuItems, Num) {
    struct row {
        const char* key;
        int count;
        outcome want;
    } rows[] = {
        {"system.cpu.num", 4, ui(4)},
        {"system.cpu.num[]", 4, ui(4)},
        {"system.cpu.num[online]", 1, ui(1)},
        {"system.cpu.num[max]", 4, msg("Invalid first parameter.")},
        {"system.cpu.num[Online]", 4, msg("Invalid first parameter.")},
        {"system.cpu.num[online,]", 4, msg("Too many parameters.")},
        {"system.cpu.num", 0, msg("Cannot obtain number of CPUs.")},
    };
    for (const row& r : rows) {
        item_result result;
        expect_outcome(r.want, cpu_num_item(request_of(r.key), r.count, result), result, r.key);
    }
}

// --- memory and swap -----------------------------------------------------------

TEST(MemoryItems, Modes) {
    const memory_figures f{1000, 250};
    const memory_figures none{0, 0};
    struct row {
        const char* mode;
        memory_figures figures;
        outcome want;
    } rows[] = {
        {nullptr, f, ui(1000)},      {"", f, ui(1000)},         {"total", f, ui(1000)},
        {"free", f, ui(250)},        {"available", f, ui(250)}, {"used", f, ui(750)},
        {"pused", f, dbl(75)},       {"pavailable", f, dbl(25)},
        {"pused", none, msg("Invalid first parameter.")},
        {"pavailable", none, msg("Invalid first parameter.")},
        // Available read above the total (two moments, or a made-up meminfo)
        // never wraps "used": it counts as the total.
        {"used", memory_figures{1024, 2048}, ui(0)},
        {"pused", memory_figures{1024, 2048}, dbl(0)},
        {"available", memory_figures{1024, 2048}, ui(1024)},
        {"pavailable", memory_figures{1024, 2048}, dbl(100)},
        {"Total", f, msg("Invalid first parameter.")},
        {"shared", f, msg("Invalid first parameter.")},
    };
    for (const row& r : rows) {
        item_result result;
        expect_outcome(r.want, memory_size_value(r.mode, r.figures, result), result, r.mode ? r.mode : "(null)");
    }
}

TEST(SwapItems, FromPageFile) {
    struct row {
        uint64_t total_page, total_phys, avail_page, avail_phys, want_total, want_free;
    } rows[] = {
        {3000, 1000, 1500, 400, 2000, 1100},
        {1000, 1000, 800, 200, 0, 0},   // page file no larger than memory
        {500, 1000, 400, 200, 0, 0},
        {1500, 1000, 1400, 100, 500, 500},  // free capped at the total
        {1500, 1000, 100, 400, 500, 0},
    };
    for (const row& r : rows) {
        const swap_figures s = swap_from_page_file(r.total_page, r.total_phys, r.avail_page, r.avail_phys);
        EXPECT_EQ(r.want_total, s.total) << r.total_page << " " << r.total_phys;
        EXPECT_EQ(r.want_free, s.free) << r.avail_page << " " << r.avail_phys;
    }
}

TEST(SwapItems, ParamsAndModes) {
    struct prow {
        const char* key;
        outcome want;
    } prows[] = {
        {"system.swap.size", {ITEM_OK, 0}},
        {"system.swap.size[all,free]", {ITEM_OK, 0}},
        {"system.swap.size[,pfree]", {ITEM_OK, 0}},
        {"system.swap.size[/dev/sda2]", msg("Invalid first parameter.")},
        {"system.swap.size[,,]", msg("Too many parameters.")},
    };
    for (const prow& r : prows) {
        item_result result;
        expect_outcome(r.want, check_swap_params(request_of(r.key), result), result, r.key);
    }
    const swap_figures f{4000, 1000};
    const swap_figures none{0, 0};
    struct row {
        const char* mode;
        swap_figures figures;
        outcome want;
    } rows[] = {
        {nullptr, f, ui(4000)},
        {"total", f, ui(4000)},
        {"free", f, ui(1000)},
        {"used", f, ui(3000)},
        {"pfree", f, dbl(25)},
        {"used", swap_figures{1000, 1500}, ui(0)},  // free read above total never wraps
        {"pfree", none, msg("Cannot calculate percentage because total is zero.")},
        {"used", none, ui(0)},
        {"pused", f, msg("Invalid second parameter.")},
        {"FREE", f, msg("Invalid second parameter.")},
    };
    for (const row& r : rows) {
        item_result result;
        expect_outcome(r.want, swap_size_value(r.mode, r.figures, result), result, r.mode ? r.mode : "(null)");
    }
}

TEST(ProcText, Meminfo) {
    const char* text =
        "MemTotal:       16303412 kB\n"
        "MemFree:         1023456 kB\n"
        "MemAvailable:    8000000 kB\n"
        "Cached:          5000000 kB\n"
        "SwapCached:           12 kB\n"
        "HugePages_Total:       7\n"
        "Broken:          12x kB\n";
    struct row {
        const char* name;
        int rc;
        uint64_t bytes;
    } rows[] = {
        {"MemTotal", 0, 16303412ull * 1024},
        {"Cached", 0, 5000000ull * 1024},  // not SwapCached
        {"HugePages_Total", 0, 7},
        {"Mem", -1, 0},
        {"Broken", -1, 0},
        {"SwapTotal", -1, 0},
    };
    for (const row& r : rows) {
        uint64_t bytes = 0;
        EXPECT_EQ(r.rc, meminfo_value(text, r.name, &bytes)) << r.name;
        if (r.rc == 0) {
            EXPECT_EQ(r.bytes, bytes) << r.name;
        }
    }
}

TEST(ProcText, Uptime) {
    struct row {
        const char* text;
        int rc;
        uint64_t seconds;
    } rows[] = {
        {"4583.96 68123.10\n", 0, 4583}, {"12 1\n", 0, 12}, {"", -1, 0}, {".5 1\n", -1, 0}, {"x.5 1\n", -1, 0},
    };
    for (const row& r : rows) {
        uint64_t seconds = 0;
        EXPECT_EQ(r.rc, parse_proc_uptime(r.text, &seconds)) << r.text;
        if (r.rc == 0) {
            EXPECT_EQ(r.seconds, seconds) << r.text;
        }
    }
}

TEST(UptimeItem, FromCounter) {
    struct row {
        int rc;
        item_result counter;
        outcome want;
    };
    item_result as_double, as_uint, as_text, failed;
    set_result_double(as_double, 4583.96);
    set_result_uint64(as_uint, 77);
    set_result_string(as_text, "soon");
    set_result_message(failed, "Performance counter is not ready.");
    row rows[] = {
        {ITEM_OK, as_double, ui(4583)},
        {ITEM_OK, as_uint, ui(77)},
        {ITEM_OK, as_text, msg("Invalid result. Unsigned integer is expected.")},
        {ITEM_FAIL, failed, msg("Cannot obtain system information.")},
    };
    for (row& r : rows) {
        item_result result;
        expect_outcome(r.want, uptime_from_counter(r.rc, r.counter, result), result, std::to_string(r.want.ui));
    }
}

// --- file systems ------------------------------------------------------------

TEST(FsItems, Size) {
    struct prow {
        const char* key;
        outcome want;
    } prows[] = {
        {"vfs.fs.size[/]", {ITEM_OK, 0}},
        {"vfs.fs.size[c:,bogus]", {ITEM_OK, 0}},  // the mode is judged after the query
        {"vfs.fs.size", msg("Invalid first parameter.")},
        {"vfs.fs.size[,free]", msg("Invalid first parameter.")},
        {"vfs.fs.size[c:,free,x]", msg("Too many parameters.")},
    };
    for (const prow& r : prows) {
        item_result result;
        const char* fs = nullptr;
        expect_outcome(r.want, check_fs_size_params(request_of(r.key), &fs, result), result, r.key);
    }
    struct row {
        const char* mode;
        uint64_t total, free;
        outcome want;
    } rows[] = {
        {nullptr, 8000, 2000, ui(8000)},
        {"total", 8000, 2000, ui(8000)},
        {"free", 8000, 2000, ui(2000)},
        {"used", 8000, 2000, ui(6000)},
        {"pfree", 8000, 2000, dbl(25)},
        {"pused", 8000, 2000, dbl(75)},
        {"pused", 0, 0, msg("Cannot calculate percentage because total is zero.")},
        {"pfree", 0, 0, msg("Cannot calculate percentage because total is zero.")},
        {"used", 0, 0, ui(0)},
        {"bogus", 8000, 2000, msg("Invalid second parameter.")},
        {"Free", 8000, 2000, msg("Invalid second parameter.")},
    };
    for (const row& r : rows) {
        item_result result;
        expect_outcome(r.want, fs_size_value(r.mode, r.total, r.free, result), result, r.mode ? r.mode : "(null)");
    }
}

TEST(FsItems, DriveRootName) {
    const std::pair<const char*, const char*> rows[] = {
        {"C:\\", "C:"}, {"Z:\\", "Z:"}, {"c:\\", "c:\\"}, {"C:\\x", "C:\\x"}, {"\\\\?\\Volume{1}\\", "\\\\?\\Volume{1}\\"},
        {"C:", "C:"},
    };
    for (const auto& [root, want] : rows) EXPECT_EQ(want, drive_root_name(root)) << root;
}

TEST(FsItems, MountinfoKeepsRealFileSystemsInOrder) {
    const char* text =
        "22 28 0:21 / /proc rw,nosuid - proc proc rw\n"
        "28 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "23 28 0:22 / /sys rw shared:7 - sysfs sysfs rw\n"
        "30 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
        "41 28 0:35 / /run rw shared:5 master:2 - tmpfs tmpfs rw\n"
        "42 28 8:2 / /mnt/my\\040disk rw - xfs /dev/sda2 rw\n"
        "43 28 0:40 / /dev/pts rw - devpts devpts rw\n"
        "broken line\n"
        "44 28 0:41 / /overlay rw - overlay overlay rw\n"
        "45 41 0:42 / /run rw - ext4 /dev/sdb1 rw\n"      // mounted over: one entry, the last type
        "46 28 0:43 / /mnt/my\\040disk rw - autofs x rw";  // hidden under an automounter
    const std::vector<fs_entry> got = parse_mountinfo(text);
    ASSERT_EQ(3u, got.size());
    const std::pair<const char*, const char*> want[] = {{"/", "ext4"}, {"/run", "ext4"}, {"/overlay", "overlay"}};
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(want[i].first, got[i].name);
        EXPECT_EQ(want[i].second, got[i].type);
    }
}

TEST(FsItems, DiscoveryDocument) {
    EXPECT_EQ("{\"data\":[]}", fs_discovery_document({}));
    EXPECT_EQ(
        "{\"data\":[{\"{#FSNAME}\":\"C:\",\"{#FSTYPE}\":\"NTFS\"},"
        "{\"{#FSNAME}\":\"E:\",\"{#FSTYPE}\":\"UNKNOWN\"},"
        "{\"{#FSNAME}\":\"/mnt/a\\\"b\",\"{#FSTYPE}\":\"ext4\"}]}",
        fs_discovery_document({{"C:", "NTFS"}, {"E:", "UNKNOWN"}, {"/mnt/a\"b", "ext4"}}));
}

// --- network interfaces ---------------------------------------------------------

if_tables sample_tables() {
    if_tables t;
    if_entry lo;
    lo.index = 1;
    lo.description = "MS TCP Loopback interface";
    lo.type = 24;
    lo.admin_status = 1;
    lo.counters = {100, 10, 1, 2, 3, 4, 200, 20, 5, 6, 7};
    if_entry lan;
    lan.index = 2;
    lan.description = "lan";
    lan.type = 6;
    lan.admin_status = 0;
    lan.counters = {0xFFFFFFF0u, 0xFFFFFFF0u, 0x20, 0, 0, 0, 0x20, 0x10, 0, 0, 0};
    if_entry dup = lan;  // the platform may list a description twice
    dup.index = 3;
    dup.type = 999;
    dup.admin_status = 7;
    t.interfaces = {lo, lan, dup};
    t.addresses = {{2, "192.0.2.7"}, {1, "127.0.0.1"}, {2, "198.51.100.1"}};
    return t;
}

TEST(NetItems, FindInterface) {
    const if_tables t = sample_tables();
    struct row {
        const char* name;
        int index;  // 0: not found
    } rows[] = {
        {"MS TCP Loopback interface", 1}, {"127.0.0.1", 1}, {"ms tcp loopback interface", 0},
        {"198.51.100.1", 2},              {"lan", 2},       {"192.0.2.", 0},
        {"10.0.0.1", 0},
    };
    for (const row& r : rows) {
        const if_entry* e = find_interface(t, r.name);
        EXPECT_EQ(r.index, e ? static_cast<int>(e->index) : 0) << r.name;
    }
    item_result result;
    const char* name = nullptr;
    expect_outcome(msg("Invalid first parameter."), check_if_params(request_of("net.if.in[,bytes]"), &name, result),
                   result, "empty");
    item_result r2;
    expect_outcome(msg("Too many parameters."), check_if_params(request_of("net.if.in[lo,bytes,x]"), &name, r2), r2,
                   "three");
}

TEST(NetItems, Counters) {
    const if_tables t = sample_tables();
    const if_counters& lo = t.interfaces[0].counters;
    const if_counters& lan = t.interfaces[1].counters;
    struct row {
        if_direction direction;
        const char* mode;
        const if_counters* counters;
        bool wrap32;
        outcome want;
    } rows[] = {
        {if_direction::in, nullptr, &lo, true, ui(100)},
        {if_direction::out, "bytes", &lo, true, ui(200)},
        {if_direction::total, "", &lo, true, ui(300)},
        {if_direction::in, "packets", &lo, true, ui(11)},
        {if_direction::out, "packets", &lo, true, ui(25)},
        {if_direction::total, "packets", &lo, true, ui(36)},
        {if_direction::in, "errors", &lo, true, ui(3)},
        {if_direction::out, "errors", &lo, true, ui(7)},
        {if_direction::total, "errors", &lo, true, ui(10)},
        {if_direction::in, "dropped", &lo, true, ui(6)},   // discards + unknown protocols
        {if_direction::out, "dropped", &lo, true, ui(6)},  // discards only
        {if_direction::total, "dropped", &lo, true, ui(12)},
        // 32-bit sums wrap like the counters; 64-bit ones do not.
        {if_direction::total, "packets", &lan, true, ui(0x20)},
        {if_direction::total, "packets", &lan, false, ui(0x100000020ull)},
        {if_direction::total, "bytes", &lan, true, ui(0x10)},
        {if_direction::in, "packets", &lan, true, ui(0x10)},
        {if_direction::in, "Bytes", &lo, true, msg("Invalid second parameter.")},
        {if_direction::total, "octets", &lo, false, msg("Invalid second parameter.")},
    };
    for (const row& r : rows) {
        item_result result;
        expect_outcome(r.want, if_counter_value(r.direction, r.mode, *r.counters, r.wrap32, result), result,
                       r.mode ? r.mode : "(null)");
    }
}

TEST(NetItems, DiscoveryAndList) {
    const if_tables t = sample_tables();
    EXPECT_EQ(
        "{\"data\":[{\"{#IFNAME}\":\"MS TCP Loopback interface\"},{\"{#IFNAME}\":\"lan\"},{\"{#IFNAME}\":\"lan\"}]}",
        if_discovery_document(t));
    EXPECT_EQ(
        "Software Loopback         enabled  127.0.0.1       MS TCP Loopback interface\n"
        "Ethernet                  disabled 192.0.2.7       lan\n"
        "unknown                   unknown  - lan\n",
        if_list_text(t));
    EXPECT_EQ("", if_list_text(if_tables{}));
    EXPECT_EQ("{\"data\":[]}", if_discovery_document(if_tables{}));
}

TEST(NetItems, TypeNames) {
    const std::pair<uint32_t, const char*> rows[] = {
        {1, "Other"},      {6, "Ethernet"},           {9, "Token Ring"},  {23, "PPP"},
        {24, "Software Loopback"}, {37, "ATM"},       {71, "IEEE 802.11 Wireless"},
        {131, "Tunnel type encapsulation"}, {144, "IEEE 1394 Firewire"}, {0, "unknown"}, {25, "unknown"},
    };
    for (const auto& [type, name] : rows) EXPECT_STREQ(name, if_type_name(type)) << type;
    const std::pair<unsigned, uint32_t> arphrd[] = {{1, 6}, {772, 24}, {512, 23}, {776, 131}, {65534, 131},
                                                    {801, 71}, {24, 144}, {9999, 1}};
    for (const auto& [in, out] : arphrd) EXPECT_EQ(out, if_type_from_arphrd(in)) << in;
}

TEST(NetItems, DescriptionCodePage) {
    const std::pair<int, unsigned> rows[] = {{6, 437}, {10, 437}, {5, 1252}, {4, 1252}, {-1, 1252}};
    for (const auto& [major, want] : rows) EXPECT_EQ(want, if_description_code_page(major, 437, 1252)) << major;
}

TEST(ProcText, NetDev) {
    const char* text =
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
        "carrier compressed\n"
        "    lo: 8589934597 300    1    2    0     0          0         0 8589934597 300    3    4    0     0       0 "
        "         0\n"
        "  eth0:1000 10 0 0 0 0 0 0 2000 20 0 0 0 0 0 0\n"
        " short: 1 2 3\n";
    if_counters c;
    ASSERT_EQ(0, parse_proc_net_dev(text, "lo", &c));
    EXPECT_EQ(8589934597ull, c.in_octets);  // 64-bit counters pass 2^32
    EXPECT_EQ(300u, c.in_ucast);
    EXPECT_EQ(1u, c.in_errors);
    EXPECT_EQ(2u, c.in_discards);
    EXPECT_EQ(8589934597ull, c.out_octets);
    EXPECT_EQ(3u, c.out_errors);
    EXPECT_EQ(4u, c.out_discards);
    ASSERT_EQ(0, parse_proc_net_dev(text, "eth0", &c));
    EXPECT_EQ(1000u, c.in_octets);
    EXPECT_EQ(20u, c.out_ucast);
    EXPECT_EQ(-1, parse_proc_net_dev(text, "eth", &c));
    EXPECT_EQ(-1, parse_proc_net_dev(text, "short", &c));
}

// --- net.tcp.listen ---------------------------------------------------------------

TEST(TcpListen, ParamsAndProcText) {
    struct row {
        const char* key;
        outcome want;
        uint16_t port;
    } rows[] = {
        {"net.tcp.listen[0]", {ITEM_OK, 0}, 0},
        {"net.tcp.listen[65535]", {ITEM_OK, 0}, 65535},
        {"net.tcp.listen[65536]", msg("Invalid first parameter."), 0},
        {"net.tcp.listen[]", msg("Invalid first parameter."), 0},
        {"net.tcp.listen", msg("Invalid first parameter."), 0},
        {"net.tcp.listen[8o]", msg("Invalid first parameter."), 0},
        {"net.tcp.listen[80,81]", msg("Too many parameters."), 0},
    };
    for (const row& r : rows) {
        item_result result;
        uint16_t port = 1;
        expect_outcome(r.want, check_tcp_listen_params(request_of(r.key), &port, result), result, r.key);
        if (r.want.rc == ITEM_OK) {
            EXPECT_EQ(r.port, port) << r.key;
        }
    }
    const char* tcp =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1\n"
        "   1: 0100007F:0016 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        0 2\n"
        "   2: 00000000:FFFF 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 3\n";
    const char* tcp6 =
        "  sl  local_address                         remote_address                        st\n"
        "   0: 00000000000000000000000001000000:0050 00000000000000000000000000000000:0000 0A 0\n";
    std::vector<uint16_t> ports;
    parse_proc_net_tcp(tcp, &ports);
    parse_proc_net_tcp(tcp6, &ports);
    EXPECT_EQ((std::vector<uint16_t>{8080, 65535, 80}), ports);  // 22 is connected, not listening
}

}  // namespace
