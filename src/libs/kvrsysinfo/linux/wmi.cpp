// No WMI on Linux: the key keeps its parameter rule and reports no data.
#include "kvrsysinfo/common/wmi.h"

int wmi_get(const item_request& request, item_result& result) {
    if (request.nparam != 2) {
        set_result_message(result, "Invalid number of parameters.");
        return ITEM_FAIL;
    }
    set_result_message(result, "Cannot obtain WMI information.");
    return ITEM_FAIL;
}
