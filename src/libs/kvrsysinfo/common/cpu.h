// system.cpu.num[type] and the processor count the CPU items divide by, read
// from the platform at each request (linux/cpu.cpp, win32/cpu.cpp).
#pragma once

#include "kvrsysinfo/sysinfo.h"

// The number of processors online now; 0 or less when it cannot be read.
int online_cpu_count();

int system_cpu_num(const item_request& request, item_result& result);
// The item judged against a given count (tests).
int cpu_num_item(const item_request& request, int count, item_result& result);
