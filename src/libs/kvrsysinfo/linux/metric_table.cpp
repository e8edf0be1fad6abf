// This target's system items, in the order -p prints them: they follow the
// common items and precede the simple checks. Rows are added as their
// handlers land.
#include "kvrsysinfo/metric_table.h"
#include "kvrsysinfo/common/proc.h"
#include "kvrsysinfo/common/services.h"
#include "kvrsysinfo/common/system.h"
#include "kvrsysinfo/common/wmi.h"
#include "kvrsysinfo/perf_items.h"

namespace {

constexpr unsigned P = METRIC_FLAG_PARAMS;

// In catalogue order: perf_counter follows the service items, and
// __UserPerfCounter follows proc_info.
const builtin_row system_rows[] = {
    {"proc.num", P, proc_num, "init"},
    {"system.sw.arch", 0, system_sw_arch, nullptr},
    {"system.uname", 0, system_uname, nullptr},
    {"service_state", P, service_state, "kelvor-agentd"},
    {"services", P, services, nullptr},
    {"perf_counter", P, perf_counter_item, "\\System\\Processes"},
    {"proc_info", P, proc_info, "init"},
    {"__UserPerfCounter", P, user_perf_counter_item, ""},
    {"wmi.get", P, wmi_get, "root\\cimv2,select Caption from Win32_OperatingSystem"},
};

}  // namespace

std::span<const builtin_row> platform_metric_rows() { return system_rows; }
