// This target's system items, in the order -p prints them: they follow the
// common items and precede the simple checks. Rows are added as their
// handlers land.
#include "kvrsysinfo/metric_table.h"
#include "kvrsysinfo/perf_items.h"

namespace {

constexpr unsigned P = METRIC_FLAG_PARAMS;

// In catalogue order: perf_counter follows the service items, and
// __UserPerfCounter follows proc_info.
const builtin_row system_rows[] = {
    {"perf_counter", P, perf_counter_item, "\\System\\Processes"},
    {"__UserPerfCounter", P, user_perf_counter_item, ""},
};

}  // namespace

std::span<const builtin_row> platform_metric_rows() { return system_rows; }
