// perf_counter[] and __UserPerfCounter[] over the performance counter
// registry: the parameters are checked here, the values come from the registry.
#include "kvrsysinfo/perf_items.h"

#include "kvrbase/common.h"
#include "kvrbase/str.h"
#include "kvrcommon/numbers.h"
#include "kvrcounters/perfstat.h"
#include "kvrlog/log.h"

int perf_counter_item(const item_request& request, item_result& result) {
    log_write(LOG_LEVEL_DEBUG, "In %s()", "PERF_COUNTER");
    int rc = ITEM_FAIL;
    const char* counter = get_request_param(request, 0);
    const char* interval_text = get_request_param(request, 1);
    char path[PERF_MAX_COUNTER_PATH] = "";
    if (counter) copy_bounded(path, counter, sizeof path);  // a longer path is cut
    unsigned interval = 1;
    std::string error;
    double value = 0;
    if (request.nparam > 2) {
        set_result_message(result, "Too many parameters.");
    } else if (!counter || *counter == '\0') {
        set_result_message(result, "Invalid first parameter.");
    } else if (interval_text && *interval_text != '\0' &&
               parse_uint_range(interval_text, 21, &interval, 0, 2147483647) != SUCCEED) {
        set_result_message(result, "Invalid second parameter.");
    } else if (interval < 1 || interval > PERF_MAX_INTERVAL) {
        set_result_message(result, "Interval out of range.");
    } else if (check_counter_path(path) != SUCCEED) {
        set_result_message(result, "Invalid performance counter path.");
    } else if (get_perf_counter_value_by_path(path, static_cast<int>(interval), &value, &error) != SUCCEED) {
        set_result_message(result, error.empty() ? "Cannot obtain performance information from collector." : error);
    } else {
        set_result_double(result, value);
        rc = ITEM_OK;
    }
    log_write(LOG_LEVEL_DEBUG, "End of %s():%s", "PERF_COUNTER", rc == ITEM_OK ? "SUCCEED" : "FAIL");
    return rc;
}

int user_perf_counter_item(const item_request& request, item_result& result) {
    log_write(LOG_LEVEL_DEBUG, "In %s()", "USER_PERF_COUNTER");
    int rc = ITEM_FAIL;
    const char* name = get_request_param(request, 0);
    std::string error;
    double value = 0;
    if (request.nparam != 1) {
        set_result_message(result, "Invalid number of parameters.");
    } else if (!name || *name == '\0') {
        set_result_message(result, "Invalid first parameter.");
    } else if (get_perf_counter_value_by_name(name, &value, &error) != SUCCEED) {
        set_result_message(result, error.empty() ? "Cannot obtain performance information from collector." : error);
    } else {
        set_result_double(result, value);
        rc = ITEM_OK;
    }
    log_write(LOG_LEVEL_DEBUG, "End of %s():%s", "USER_PERF_COUNTER", rc == ITEM_OK ? "SUCCEED" : "FAIL");
    return rc;
}
