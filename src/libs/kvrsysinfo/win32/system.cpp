#include "kvrsysinfo/common/system.h"

#include <windows.h>

#include "kvrsysinfo/perf_items.h"

void read_local_time(local_time_figures* t) {
    SYSTEMTIME local{};
    GetLocalTime(&local);
    TIME_ZONE_INFORMATION zone{};
    DWORD kind = GetTimeZoneInformation(&zone);
    t->year = local.wYear;
    t->month = local.wMonth;
    t->day = local.wDay;
    t->hour = local.wHour;
    t->minute = local.wMinute;
    t->second = local.wSecond;
    t->millisecond = local.wMilliseconds;
    t->offset_minutes = windows_utc_offset_minutes(zone.Bias, zone.StandardBias, zone.DaylightBias, kind);
}

uint64_t read_utc_seconds() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    uint64_t ticks = (uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
    return ticks / 10000000 - 11644473600ULL;
}

// The "Terminal Services\Total Sessions" counter, named by its index numbers.
int system_users_num(const item_request&, item_result& result) {
    item_request counter;
    counter.key = "perf_counter";
    counter.nparam = 1;
    counter.params.emplace_back("\\2176\\2178");
    return perf_counter_item(counter, result);
}
