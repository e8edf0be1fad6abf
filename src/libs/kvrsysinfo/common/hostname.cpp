// The parameter rules of system.hostname; the names themselves come from the
// platform file (win32/hostname.cpp or linux/hostname.cpp).
#include "kvrsysinfo/common/hostname.h"

int system_hostname(const item_request& request, item_result& result) {
    if (request.nparam > 1) {
        set_result_message(result, "Too many parameters.");
        return ITEM_FAIL;
    }
    const char* type = get_request_param(request, 0);
    std::string name, error;
    int rc;
    if (type == nullptr || *type == '\0' || std::string_view(type) == "netbios") {
        rc = read_computer_name(&name, &error);
    } else if (std::string_view(type) == "host") {
        rc = read_network_host_name(&name, &error);
    } else {
        set_result_message(result, "Invalid first parameter.");
        return ITEM_FAIL;
    }
    if (rc != 0) {
        set_result_message(result, std::move(error));
        return ITEM_FAIL;
    }
    set_result_string(result, std::move(name));
    return ITEM_OK;
}
