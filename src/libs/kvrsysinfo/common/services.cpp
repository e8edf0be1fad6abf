// The portable half of the service items.
#include "kvrsysinfo/common/services.h"

#include <cstring>

#include "kvrbase/str.h"

namespace {

const service_platform* test_platform = nullptr;

bool empty(const char* p) { return p == nullptr || *p == '\0'; }

constexpr unsigned all_states = 0x7f;  // codes 0 … 6

}  // namespace

unsigned win32_service_state_code(unsigned long state) {
    switch (state) {
        case 4: return SERVICE_CODE_RUNNING;           // SERVICE_RUNNING
        case 7: return SERVICE_CODE_PAUSED;            // SERVICE_PAUSED
        case 2: return SERVICE_CODE_START_PENDING;     // SERVICE_START_PENDING
        case 6: return SERVICE_CODE_PAUSE_PENDING;     // SERVICE_PAUSE_PENDING
        case 5: return SERVICE_CODE_CONTINUE_PENDING;  // SERVICE_CONTINUE_PENDING
        case 3: return SERVICE_CODE_STOP_PENDING;      // SERVICE_STOP_PENDING
        case 1: return SERVICE_CODE_STOPPED;           // SERVICE_STOPPED
        default: return SERVICE_CODE_UNKNOWN;
    }
}

service_start_type win32_service_start_type(unsigned long type) {
    switch (type) {
        case 2: return SERVICE_START_AUTOMATIC;
        case 3: return SERVICE_START_MANUAL;
        case 4: return SERVICE_START_DISABLED;
        default: return SERVICE_START_OTHER;
    }
}

unsigned systemd_service_state_code(const std::string& active, const std::string& sub) {
    // A unit waiting to be restarted is on its way up, whatever its active state says.
    if (sub == "auto-restart") return SERVICE_CODE_START_PENDING;
    if (active == "active" || active == "reloading") return SERVICE_CODE_RUNNING;
    if (active == "activating") return SERVICE_CODE_START_PENDING;
    if (active == "deactivating") return SERVICE_CODE_STOP_PENDING;
    if (active == "inactive" || active == "failed") return SERVICE_CODE_STOPPED;
    return SERVICE_CODE_UNKNOWN;
}

service_start_type systemd_service_start_type(const std::string& state) {
    if (state == "enabled" || state == "enabled-runtime" || state == "generated") return SERVICE_START_AUTOMATIC;
    if (state == "masked" || state == "masked-runtime") return SERVICE_START_DISABLED;
    if (state == "disabled" || state == "static" || state == "indirect" || state == "linked" ||
        state == "linked-runtime" || state == "transient" || state == "alias")
        return SERVICE_START_MANUAL;
    return SERVICE_START_OTHER;
}

int parse_service_type_filter(const char* text, bool* any, service_start_type* type) {
    *any = false;
    if (empty(text) || std::strcmp(text, "all") == 0) *any = true;
    else if (std::strcmp(text, "automatic") == 0) *type = SERVICE_START_AUTOMATIC;
    else if (std::strcmp(text, "manual") == 0) *type = SERVICE_START_MANUAL;
    else if (std::strcmp(text, "disabled") == 0) *type = SERVICE_START_DISABLED;
    else return -1;
    return 0;
}

int parse_service_state_filter(const char* text, unsigned* states) {
    struct word {
        const char* text;
        unsigned states;
    };
    static const word words[] = {
        {"all", all_states},
        {"stopped", 1u << SERVICE_CODE_STOPPED},
        {"started", all_states & ~(1u << SERVICE_CODE_STOPPED)},
        {"start_pending", 1u << SERVICE_CODE_START_PENDING},
        {"stop_pending", 1u << SERVICE_CODE_STOP_PENDING},
        {"running", 1u << SERVICE_CODE_RUNNING},
        {"continue_pending", 1u << SERVICE_CODE_CONTINUE_PENDING},
        {"pause_pending", 1u << SERVICE_CODE_PAUSE_PENDING},
        {"paused", 1u << SERVICE_CODE_PAUSED},
    };
    if (empty(text)) {
        *states = all_states;
        return 0;
    }
    for (const word& w : words)
        if (std::strcmp(w.text, text) == 0) {
            *states = w.states;
            return 0;
        }
    return -1;
}

std::string list_services(const std::vector<service_entry>& entries, bool any_type, service_start_type type,
                          unsigned states, const std::string& exclude) {
    std::string text;
    for (const service_entry& e : entries) {
        if (!any_type && e.start_type != type) continue;
        if (e.state > SERVICE_CODE_STOPPED || (states & (1u << e.state)) == 0) continue;
        if (!exclude.empty() && string_in_list(exclude, e.name, ',') == 0) continue;
        text += e.name;
        text += '\n';
    }
    return text.empty() ? "0" : text;
}

const service_platform& current_service_platform() {
    static const service_platform own = system_service_platform();
    return test_platform != nullptr ? *test_platform : own;
}

void set_service_platform(const service_platform* platform) { test_platform = platform; }

int service_state(const item_request& request, item_result& result) {
    if (request.nparam > 1) {
        set_result_message(result, "Too many parameters.");
        return ITEM_FAIL;
    }
    const char* name = get_request_param(request, 0);
    if (empty(name)) {
        set_result_message(result, "Invalid first parameter.");
        return ITEM_FAIL;
    }
    unsigned code = SERVICE_CODE_UNKNOWN;
    std::string error;
    if (current_service_platform().query_state(name, &code, &error) != 0) {
        set_result_message(result, error);
        return ITEM_FAIL;
    }
    set_result_uint64(result, code);
    return ITEM_OK;
}

int services(const item_request& request, item_result& result) {
    if (request.nparam > 3) {
        set_result_message(result, "Too many parameters.");
        return ITEM_FAIL;
    }
    bool any_type = true;
    service_start_type type = SERVICE_START_OTHER;
    if (parse_service_type_filter(get_request_param(request, 0), &any_type, &type) != 0) {
        set_result_message(result, "Invalid first parameter.");
        return ITEM_FAIL;
    }
    unsigned states = 0;
    if (parse_service_state_filter(get_request_param(request, 1), &states) != 0) {
        set_result_message(result, "Invalid second parameter.");
        return ITEM_FAIL;
    }
    const char* exclude = get_request_param(request, 2);
    std::vector<service_entry> entries;
    std::string error;
    if (current_service_platform().enumerate(!any_type, &entries, &error) != 0) {
        set_result_message(result, error);
        return ITEM_FAIL;
    }
    set_result_string(result, list_services(entries, any_type, type, states, exclude ? exclude : ""));
    return ITEM_OK;
}
