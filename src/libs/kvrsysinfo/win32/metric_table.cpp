// This target's system items, in the order -p prints them: they follow the
// common items and precede the simple checks. Rows are added as their
// handlers land.
#include "kvrsysinfo/metric_table.h"

std::span<const builtin_row> platform_metric_rows() { return {}; }
