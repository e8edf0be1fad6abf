#include "kvrsysinfo/common/system.h"

#include <cstdlib>
#include <cstring>

#include "kvrbase/str.h"

std::string format_local_time(const local_time_figures& t) {
    int offset = std::abs(t.offset_minutes);
    std::string text = format_string("%04d-%02d-%02d,%02d:%02d:%02d.%03d,%c%02d:%02d", t.year, t.month, t.day, t.hour,
                                     t.minute, t.second, t.millisecond, t.offset_minutes < 0 ? '-' : '+', offset / 60,
                                     offset % 60);
    if (text.size() > 31) text.resize(31);
    return text;
}

int windows_utc_offset_minutes(long bias, long standard_bias, long daylight_bias, unsigned long zone_id) {
    constexpr unsigned long standard_time = 1, daylight_time = 2;
    long west = bias;
    if (zone_id == standard_time) west += standard_bias;
    else if (zone_id == daylight_time) west += daylight_bias;
    return static_cast<int>(-west);
}

int system_localtime(const item_request& request, item_result& result) {
    if (request.nparam > 1) {
        set_result_message(result, "Too many parameters.");
        return ITEM_FAIL;
    }
    const char* type = get_request_param(request, 0);
    if (type == nullptr || *type == '\0' || strcmp(type, "utc") == 0) {
        set_result_uint64(result, read_utc_seconds());
        return ITEM_OK;
    }
    if (strcmp(type, "local") == 0) {
        local_time_figures t;
        read_local_time(&t);
        set_result_string(result, format_local_time(t));
        return ITEM_OK;
    }
    set_result_message(result, "Invalid first parameter.");
    return ITEM_FAIL;
}
