#include "kvrsysinfo/common/system.h"

#include <gtest/gtest.h>

#include <ctime>
#ifndef _WIN32
#include <unistd.h>
#include <utmpx.h>
#endif

#include "kvrbase/common.h"
#include "kvrcounters/perfstat.h"
#include "kvrcounters/scripted_source.h"
#include "kvrsysinfo/unit_helpers.h"

namespace {

TEST(LocalTime, FormatsTimeAndOffset) {
    struct row {
        local_time_figures t;
        const char* text;
    };
    const row rows[] = {
        {{2026, 7, 4, 13, 5, 9, 7, 120}, "2026-07-04,13:05:09.007,+02:00"},  // one hour east, summer time
        {{2026, 1, 31, 23, 59, 59, 999, -330}, "2026-01-31,23:59:59.999,-05:30"},
        {{2026, 12, 22, 0, 0, 0, 0, 0}, "2026-12-22,00:00:00.000,+00:00"},
        {{2026, 3, 1, 1, 2, 3, 4, 765}, "2026-03-01,01:02:03.004,+12:45"},
    };
    for (const row& r : rows) EXPECT_EQ(r.text, format_local_time(r.t));
}

TEST(LocalTime, WindowsOffsetFromTheBiasOfThePeriodInForce) {
    struct {
        long bias, standard_bias, daylight_bias;
        unsigned long zone_id;
        int east;
    } rows[] = {
        {-60, 0, -60, 2, 120},    // Berlin in summer
        {-60, 0, -60, 1, 60},     // Berlin in winter
        {300, 0, -60, 2, -240},   // New York in summer
        {-630, 0, -30, 2, 660},   // Lord Howe Island: a 30-minute shift
        {-630, 0, -30, 1, 630},
        {-330, 0, 0, 0, 330},     // India: no daylight saving time
        {-345, 0, -60, 0, 345},   // unknown period: the base bias alone
        {0, -15, -75, 1, 15},     // a standard bias of its own counts too
    };
    for (const auto& r : rows)
        EXPECT_EQ(r.east, windows_utc_offset_minutes(r.bias, r.standard_bias, r.daylight_bias, r.zone_id))
            << r.bias << " " << r.zone_id;
}

TEST(LocalTime, Item) {
    item_result utc;
    ASSERT_EQ(ITEM_OK, run_handler(system_localtime, "system.localtime[utc]", utc));
    uint64_t now = static_cast<uint64_t>(time(nullptr));
    EXPECT_LE(*get_result_uint64(utc), now);
    EXPECT_GE(*get_result_uint64(utc) + 5, now);

    item_result local;
    ASSERT_EQ(ITEM_OK, run_handler(system_localtime, "system.localtime[local]", local));
    const std::string& text = *get_result_string(local);
    EXPECT_EQ(30u, text.size()) << text;
    EXPECT_EQ(',', text[10]);
    EXPECT_EQ(',', text[23]);

    const refusal refusals[] = {
        {system_localtime, "system.localtime[gmt]", "Invalid first parameter."},
        {system_localtime, "system.localtime[UTC]", "Invalid first parameter."},
        {system_localtime, "system.localtime[utc,x]", "Too many parameters."},
    };
    expect_refusals(refusals);
}

#ifndef _WIN32
// Only user sessions count: the boot record, login and dead entries do not.
TEST(UsersNum, CountsUserSessionsOfUtmp) {
    std::string path = ::testing::TempDir() + "kvr_utmp_" + std::to_string(getpid());
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    const short types[] = {BOOT_TIME, USER_PROCESS, LOGIN_PROCESS, USER_PROCESS, DEAD_PROCESS, USER_PROCESS};
    for (short type : types) {
        utmpx entry{};
        entry.ut_type = type;
        entry.ut_pid = 100 + type;
        ASSERT_EQ(1u, fwrite(&entry, sizeof(entry), 1, f));
    }
    fclose(f);
    EXPECT_EQ(3u, count_utmp_sessions(path.c_str()));
    EXPECT_EQ(0u, count_utmp_sessions((path + ".absent").c_str()));
    remove(path.c_str());
}
#endif

#ifdef _WIN32
// The user count is the session counter, asked for by its index numbers.
TEST(UsersNum, AsksTheSessionCounterByItsIndexNumbers) {
    scripted_source_scope scope;
    scope.source.names[2176] = "Terminal Services";
    scope.source.names[2178] = "Total Sessions";
    scope.source.counters["\\Terminal Services\\Total Sessions"] = scripted_counter_def{false, false, false, {}, 2, 0};
    ASSERT_EQ(SUCCEED, init_perf_collector(0));
    item_result result;
    item_request none;
    none.key = "system.users.num";
    EXPECT_EQ(ITEM_OK, system_users_num(none, result));
    close_perf_collector();
    ASSERT_NE(nullptr, get_result_double(result));
    EXPECT_EQ(2.0, *get_result_double(result));
}
#endif

}  // namespace
