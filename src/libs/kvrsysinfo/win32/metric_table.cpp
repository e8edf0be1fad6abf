// This target's system items, in the order -p prints them: they follow the
// common items and precede the simple checks.
#include "kvrsysinfo/common/cpu.h"
#include "kvrsysinfo/common/host_items.h"
#include "kvrsysinfo/common/identity.h"
#include "kvrsysinfo/common/proc.h"
#include "kvrsysinfo/common/services.h"
#include "kvrsysinfo/common/wmi.h"
#include "kvrsysinfo/cpu_items.h"
#include "kvrsysinfo/metric_table.h"
#include "kvrsysinfo/perf_items.h"

namespace {

constexpr unsigned P = METRIC_FLAG_PARAMS;

// In catalogue order.
const builtin_row system_rows[] = {
    {"vfs.fs.size", P, vfs_fs_size, "c:,free"},
    {"vfs.fs.discovery", 0, vfs_fs_discovery, nullptr},
    {"net.tcp.listen", P, net_tcp_listen, "80"},
    {"net.if.in", P, net_if_in, "MS TCP Loopback interface,bytes"},
    {"net.if.out", P, net_if_out, "MS TCP Loopback interface,bytes"},
    {"net.if.total", P, net_if_total, "MS TCP Loopback interface,bytes"},
    {"net.if.discovery", 0, net_if_discovery, nullptr},
    {"net.if.list", 0, net_if_list, nullptr},
    {"vm.memory.size", P, vm_memory_size, "free"},
    {"proc.num", P, proc_num, "svchost.exe"},
    {"system.cpu.util", P, system_cpu_util, "all,system,avg1"},
    {"system.cpu.load", P, system_cpu_load, "all,avg1"},
    {"system.cpu.num", P, system_cpu_num, "online"},
    {"system.cpu.discovery", 0, system_cpu_discovery, nullptr},
    {"system.sw.arch", 0, system_sw_arch, nullptr},
    {"system.swap.size", P, system_swap_size, "all,free"},
    {"system.uptime", 0, system_uptime, nullptr},
    {"system.uname", 0, system_uname, nullptr},
    {"service_state", P, service_state, "Kelvor Agent"},
    {"services", P, services, nullptr},
    {"perf_counter", P, perf_counter_item, "\\System\\Processes"},
    {"proc_info", P, proc_info, "svchost.exe"},
    {"__UserPerfCounter", P, user_perf_counter_item, ""},
    {"wmi.get", P, wmi_get, "root\\cimv2,select Caption from Win32_OperatingSystem"},
};

}  // namespace

std::span<const builtin_row> platform_metric_rows() { return system_rows; }
