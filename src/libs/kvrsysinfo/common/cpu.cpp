#include <cstring>

#include "kvrsysinfo/common/cpu.h"

int cpu_num_item(const item_request& request, int count, item_result& result) {
    if (request.nparam > 1) {
        set_result_message(result, "Too many parameters.");
        return ITEM_FAIL;
    }
    const char* type = get_request_param(request, 0);
    if (type != nullptr && *type != '\0' && std::strcmp(type, "online") != 0) {
        set_result_message(result, "Invalid first parameter.");
        return ITEM_FAIL;
    }
    if (count <= 0) {
        set_result_message(result, "Cannot obtain number of CPUs.");
        return ITEM_FAIL;
    }
    set_result_uint64(result, static_cast<uint64_t>(count));
    return ITEM_OK;
}

int system_cpu_num(const item_request& request, item_result& result) {
    return cpu_num_item(request, online_cpu_count(), result);
}
