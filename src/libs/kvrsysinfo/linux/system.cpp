#include "kvrsysinfo/common/system.h"

#include <utmpx.h>

#include <ctime>
#include <mutex>

void read_local_time(local_time_figures* t) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    t->year = local.tm_year + 1900;
    t->month = local.tm_mon + 1;
    t->day = local.tm_mday;
    t->hour = local.tm_hour;
    t->minute = local.tm_min;
    t->second = local.tm_sec;
    t->millisecond = static_cast<int>(now.tv_nsec / 1000000);
    t->offset_minutes = static_cast<int>(local.tm_gmtoff / 60);
}

uint64_t read_utc_seconds() { return static_cast<uint64_t>(time(nullptr)); }

// The sessions in a utmp file (null: the system's): one USER_PROCESS entry per
// logged-in session. The utmp reader keeps its place in one process-wide
// cursor, hence the lock.
uint64_t count_utmp_sessions(const char* file) {
    static std::mutex cursor;
    std::lock_guard<std::mutex> hold(cursor);
    if (file != nullptr) utmpxname(file);
    uint64_t count = 0;
    setutxent();
    while (const utmpx* entry = getutxent())
        if (entry->ut_type == USER_PROCESS) count++;
    endutxent();
    if (file != nullptr) utmpxname(_PATH_UTMPX);
    return count;
}

int system_users_num(const item_request&, item_result& result) {
    set_result_uint64(result, count_utmp_sessions(nullptr));
    return ITEM_OK;
}
