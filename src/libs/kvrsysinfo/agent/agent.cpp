#include "kvrsysinfo/agent/agent.h"

#include "kvr_version.h"
#include "kvrsysinfo/item_settings.h"

int agent_hostname(const item_request&, item_result& result) {
    const std::optional<std::string>& hostname = get_item_settings().hostname;
    if (!hostname) {
        set_result_message(result, "Hostname parameter is not supported in the kelvor_agent configuration file.");
        return ITEM_FAIL;
    }
    set_result_string(result, *hostname);
    return ITEM_OK;
}

int agent_ping(const item_request&, item_result& result) {
    set_result_uint64(result, 1);
    return ITEM_OK;
}

int agent_version(const item_request&, item_result& result) {
    set_result_string(result, KVR_VERSION);
    return ITEM_OK;
}

// log[], logrt[] and eventlog[] keep a position between checks, so only the
// active checks evaluate them; they recognise the keys before process_item.
int only_active(const item_request&, item_result& result) {
    set_result_message(result, "Accessible only as active check.");
    return ITEM_FAIL;
}
