// The clock item (system.localtime) and the count of logged-in users
// (system.users.num).
#pragma once

#include <cstdint>
#include <string>

#include "kvrsysinfo/sysinfo.h"

int system_localtime(const item_request& request, item_result& result);
int system_users_num(const item_request& request, item_result& result);

struct local_time_figures {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
    int offset_minutes = 0;  // east of UTC, daylight saving time included
};

// "YYYY-MM-DD,hh:mm:ss.mmm,+hh:mm"
std::string format_local_time(const local_time_figures& t);

// Minutes east of UTC from a Windows TIME_ZONE_INFORMATION: the bias of the
// period in force is added to the base bias (minutes west of UTC). A shift is
// not always an hour (Lord Howe Island moves by 30 minutes). `zone_id` is what
// GetTimeZoneInformation returned: 1 standard time, 2 daylight time, anything
// else no daylight saving time.
int windows_utc_offset_minutes(long bias, long standard_bias, long daylight_bias, unsigned long zone_id);

// Platform sources (linux/system.cpp, win32/system.cpp).
void read_local_time(local_time_figures* t);
uint64_t read_utc_seconds();
// Linux: the USER_PROCESS entries of a utmp file (null: the system's).
uint64_t count_utmp_sessions(const char* file);
