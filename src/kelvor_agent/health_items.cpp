#include "kelvor_agent/health_items.h"

#include <chrono>
#include <string_view>

#include "kelvor_agent/active/log_status.h"
#include "kelvor_agent/active/value_buffer.h"
#include "kelvor_agent/agent_config.h"
#include "kelvor_agent/agent_main.h"
#include "kvrjson/json.h"
#include "kvrsysinfo/sysinfo.h"
#include "threads/threads.h"

namespace {

std::chrono::steady_clock::time_point& start_time() {
    static std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    return start;
}

int agent_uptime(const item_request&, item_result& result) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_time());
    set_result_uint64(result, static_cast<uint64_t>(seconds.count()));
    return ITEM_OK;
}

uint64_t not_below_zero(int64_t value) { return value > 0 ? static_cast<uint64_t>(value) : 0; }

int agent_buffer(const item_request& request, item_result& result) {
    if (request.nparam > 1) {
        set_result_message(result, "Too many parameters.");
        return ITEM_FAIL;
    }
    const char* mode = get_request_param(request, 0);
    std::string_view which = mode != nullptr ? mode : "";
    const value_buffer_totals& totals = buffer_totals();
    if (which == "used") {
        set_result_uint64(result, not_below_zero(totals.used.load()));
    } else if (which == "size") {
        set_result_uint64(result, not_below_zero(totals.size.load()));
    } else if (which == "dropped") {
        set_result_uint64(result, totals.dropped.load());
    } else if (which == "failed") {
        set_result_uint64(result, totals.failed.load());
    } else {
        set_result_message(result, "Invalid first parameter.");
        return ITEM_FAIL;
    }
    return ITEM_OK;
}

void add_running(kvr_json& j, int thread_number) {
    kvr_json_add_string(j, "running", worker_running(thread_number) ? "true" : "false", KVR_JSON_TYPE_INT);
}

int agent_threads(const item_request&, item_result& result) {
    const agent_config_values& cfg = agent_config();  // the start's values: the threads follow them
    kvr_json j;
    kvr_json_init(j, KVR_JSON_STATIC_AREA);
    kvr_json_add_object(j, "collector");
    add_running(j, 1);
    kvr_json_close(j);
    kvr_json_add_array(j, "listeners");
    const int listeners = worker_count() > 0 ? cfg.start_agents : 0;
    for (int n = 1; n <= listeners; ++n) {
        kvr_json_add_object(j, nullptr);
        kvr_json_add_uint64(j, "number", static_cast<uint64_t>(n));
        add_running(j, 1 + n);
        kvr_json_close(j);
    }
    kvr_json_close(j);
    kvr_json_add_array(j, "active checks");
    const size_t servers = worker_count() > 0 ? cfg.active_servers.size() : 0;
    for (size_t k = 0; k < servers; ++k) {
        const active_server& server = cfg.active_servers[k];
        std::string address = server.host.find(':') != std::string::npos ? "[" + server.host + "]" : server.host;
        address += ":" + std::to_string(server.port);
        kvr_json_add_object(j, nullptr);
        kvr_json_add_uint64(j, "number", static_cast<uint64_t>(k + 1));
        kvr_json_add_string(j, "server", address.c_str(), KVR_JSON_TYPE_STRING);
        add_running(j, 1 + listeners + static_cast<int>(k) + 1);
        kvr_json_close(j);
    }
    kvr_json_close(j);
    set_result_text(result, j.buffer);
    kvr_json_free(j);
    return ITEM_OK;
}

int agent_logs(const item_request&, item_result& result) {
    set_result_text(result, log_items_json());
    return ITEM_OK;
}

}  // namespace

void mark_agent_start() { start_time() = std::chrono::steady_clock::now(); }

int register_health_items(std::string* error) {
    const metric items[] = {
        {"agent.buffer", METRIC_FLAG_PARAMS, agent_buffer, "used"},
        {"agent.logs", 0, agent_logs, std::nullopt},
        {"agent.threads", 0, agent_threads, std::nullopt},
        {"agent.uptime", 0, agent_uptime, std::nullopt},
    };
    for (const metric& item : items)
        if (register_metric(item, error) != 0) return -1;
    return 0;
}
