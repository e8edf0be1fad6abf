// perf_counter[] and __UserPerfCounter[] read the performance counter
// registry, which the program owns: the program hands the two handlers over
// at start, and the item table's rows forward to them.
#pragma once

#include "kvrsysinfo/sysinfo.h"

void set_perf_counter_handlers(item_handler perf_counter, item_handler user_perf_counter);

// Without handlers both answer "Performance collector is not started.".
int perf_counter_item(const item_request& request, item_result& result);
int user_perf_counter_item(const item_request& request, item_result& result);
