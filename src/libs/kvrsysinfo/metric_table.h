// The rows of the built-in item table. The table is assembled from the
// portable groups and the target's own rows (linux/metric_table.cpp or
// win32/metric_table.cpp), in the order -p prints them.
#pragma once

#include <span>

#include "kvrsysinfo/sysinfo.h"

struct builtin_row {
    const char* key;
    unsigned flags;
    item_handler handler;
    const char* test_param;  // null: none
};

// The items that ask the operating system at request time or read the
// collector: the same keys on both targets, from the target's own file.
std::span<const builtin_row> platform_metric_rows();
