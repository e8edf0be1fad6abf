// perf_counter[] and __UserPerfCounter[] over a registry of scripted
// counters: every parameter check with its message, and the value.
#include <gtest/gtest.h>

#include "kvrcounters/registry_fixture.h"
#include "kvrsysinfo/item_key.h"
#include "kvrsysinfo/perf_items.h"

namespace {

item_request request_of(const char* key) {
    item_request r;
    EXPECT_EQ(parse_item_request(key, &r), 0) << key;
    return r;
}

TEST_F(Registry, ItemParametersAndMessages) {
    src.counters["\\System\\Processes"] = scripted_counter_def{false, false, false, {}, 42, 0};
    struct row {
        const char* key;
        const char* message;  // null: the value 42
    };
    const row rows[] = {
        {"perf_counter[\\System\\Processes]", nullptr},
        {"perf_counter[\\System\\Processes,900]", nullptr},
        {"perf_counter[\\System\\Processes,]", nullptr},
        {"perf_counter[\\System\\Processes,1,2]", "Too many parameters."},
        {"perf_counter[]", "Invalid first parameter."},
        {"perf_counter[\\System\\Processes,x]", "Invalid second parameter."},
        {"perf_counter[\\System\\Processes,0]", "Interval out of range."},
        {"perf_counter[\\System\\Processes,901]", "Interval out of range."},
        {"perf_counter[System]", "Invalid performance counter path."},
        {"perf_counter[\\No\\such]", "Invalid performance counter format."},
        {"__UserPerfCounter[a,b]", "Invalid number of parameters."},
        {"__UserPerfCounter[]", "Invalid first parameter."},
        {"__UserPerfCounter[x]", "Unknown performance counter name: x."},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.key);
        item_request request = request_of(r.key);
        item_result result;
        int rc = request.key == "perf_counter" ? perf_counter_item(request, result) : user_perf_counter_item(request, result);
        if (r.message) {
            EXPECT_EQ(rc, ITEM_FAIL);
            ASSERT_NE(get_result_message(result), nullptr);
            EXPECT_EQ(*get_result_message(result), r.message);
        } else {
            ASSERT_EQ(rc, ITEM_OK);
            ASSERT_NE(get_result_double(result), nullptr);
            EXPECT_EQ(*get_result_double(result), 42);
        }
    }
}

}  // namespace
