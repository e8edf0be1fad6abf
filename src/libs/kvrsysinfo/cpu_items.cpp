#include "kvrsysinfo/cpu_items.h"

#include <cstring>

#include "kvrcommon/numbers.h"
#include "kvrcounters/stats.h"
#include "kvrjson/json.h"
#include "kvrsysinfo/common/cpu.h"

namespace {

// The collector's CPU statistics of this process.
const cpu_collector_access collector_access{cpu_collector_is_up, cpu_collector_count, get_cpu_util_value,
                                            get_cpu_queue_value, list_cpu_states};

bool is_up(const cpu_collector_access& access) { return access.is_up != nullptr && access.is_up(); }

bool is_empty(const char* text) { return text == nullptr || *text == '\0'; }

// 60, 300 or 900 seconds for the mode words, 0 for anything else.
int mode_seconds(const char* mode) {
    if (is_empty(mode) || std::strcmp(mode, "avg1") == 0) return 60;
    if (std::strcmp(mode, "avg5") == 0) return 300;
    if (std::strcmp(mode, "avg15") == 0) return 900;
    return 0;
}

int collector_failure(item_result& result, const std::string& error) {
    set_result_message(result, error.empty() ? "Cannot obtain performance information from collector." : error);
    return ITEM_FAIL;
}

const char* state_name(uint64_t state) {
    if (state == 3) return "online";   // ready
    if (state == 1) return "unknown";  // added, no sample yet
    return "offline";                  // unsupported, or waiting for the second sample
}

}  // namespace

int cpu_discovery_item(const cpu_collector_access& access, item_result& result) {
    std::vector<uint64_t> states;
    if (access.list_states == nullptr || access.list_states(&states) != SUCCEED) {
        set_result_message(result, CPU_DISCOVERY_NOT_STARTED);
        return ITEM_FAIL;
    }
    kvr_json j;
    kvr_json_init(j, 4096);
    kvr_json_add_array(j, "data");
    for (size_t number = 0; number < states.size(); number++) {
        kvr_json_add_object(j, nullptr);
        kvr_json_add_uint64(j, "{#CPU.NUMBER}", number);
        kvr_json_add_string(j, "{#CPU.STATUS}", state_name(states[number]), KVR_JSON_TYPE_STRING);
        kvr_json_close(j);
    }
    kvr_json_close(j);
    set_result_string(result, j.buffer);
    kvr_json_free(j);
    return ITEM_OK;
}

int cpu_util_item(const item_request& request, const cpu_collector_access& access, item_result& result) {
    if (!is_up(access)) {
        set_result_message(result, CPU_COLLECTOR_NOT_STARTED);
        return ITEM_FAIL;
    }
    if (request.nparam > 3) {
        set_result_message(result, "Too many parameters.");
        return ITEM_FAIL;
    }
    const char* cpu = get_request_param(request, 0);
    int index = 0;
    if (!is_empty(cpu) && std::strcmp(cpu, "all") != 0) {
        uint32_t number = 0;
        const int count = access.cpu_count();
        if (count < 1 || parse_uint_range(cpu, 21, &number, 0, static_cast<uint64_t>(count) - 1) != SUCCEED) {
            set_result_message(result, "Invalid first parameter.");
            return ITEM_FAIL;
        }
        index = static_cast<int>(number) + 1;
    }
    const char* type = get_request_param(request, 1);
    if (!is_empty(type) && std::strcmp(type, "system") != 0) {
        set_result_message(result, "Invalid second parameter.");
        return ITEM_FAIL;
    }
    const int seconds = mode_seconds(get_request_param(request, 2));
    if (seconds == 0) {
        set_result_message(result, "Invalid third parameter.");
        return ITEM_FAIL;
    }
    double value = 0;
    std::string error;
    if (access.cpu_util(index, seconds, &value, &error) != SUCCEED) return collector_failure(result, error);
    set_result_double(result, value);
    return ITEM_OK;
}

int cpu_load_item(const item_request& request, const cpu_collector_access& access, int online_cpus,
                  item_result& result) {
    if (!is_up(access)) {
        set_result_message(result, CPU_COLLECTOR_NOT_STARTED);
        return ITEM_FAIL;
    }
    if (request.nparam > 2) {
        set_result_message(result, "Too many parameters.");
        return ITEM_FAIL;
    }
    const char* cpu = get_request_param(request, 0);
    int divisor = 1;
    if (!is_empty(cpu) && std::strcmp(cpu, "all") != 0) {
        if (std::strcmp(cpu, "percpu") != 0) {
            set_result_message(result, "Invalid first parameter.");
            return ITEM_FAIL;
        }
        if (online_cpus <= 0) {
            set_result_message(result, "Cannot obtain number of CPUs.");
            return ITEM_FAIL;
        }
        divisor = online_cpus;
    }
    const int seconds = mode_seconds(get_request_param(request, 1));
    if (seconds == 0) {
        set_result_message(result, "Invalid second parameter.");
        return ITEM_FAIL;
    }
    double value = 0;
    std::string error;
    if (access.queue_length(seconds, &value, &error) != SUCCEED) return collector_failure(result, error);
    set_result_double(result, value / divisor);
    return ITEM_OK;
}

int system_cpu_discovery(const item_request&, item_result& result) {
    return cpu_discovery_item(collector_access, result);
}

int system_cpu_util(const item_request& request, item_result& result) {
    return cpu_util_item(request, collector_access, result);
}

int system_cpu_load(const item_request& request, item_result& result) {
    // The processor count is read only when percpu asks for it.
    const char* cpu = get_request_param(request, 0);
    const bool percpu = cpu != nullptr && std::strcmp(cpu, "percpu") == 0;
    return cpu_load_item(request, collector_access, percpu ? online_cpu_count() : 1, result);
}
