// perf_counter[counter,interval] and __UserPerfCounter[name]: averages of
// the performance counter registry's entries (a counter path, or the name of a
// PerfCounter line). While the registry is not open both answer
// "Performance collector is not started.".
#pragma once

#include "kvrsysinfo/sysinfo.h"

int perf_counter_item(const item_request& request, item_result& result);
int user_perf_counter_item(const item_request& request, item_result& result);
