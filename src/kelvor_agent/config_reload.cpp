#include "kelvor_agent/config_reload.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <string_view>
#include <type_traits>
#include <variant>

#include "kelvor_agent/service_notify.h"
#include "kelvor_agent/user_items.h"
#include "kvrbase/common.h"
#include "kvrbase/str.h"
#include "kvrlog/log.h"

namespace {

// What a reload applies; the log file is opened anew for every line, so an
// outside rotation needs nothing from the reload.
constexpr std::string_view live_parameters[] = {
    "Server",   "Timeout", "DebugLevel", "Alias", "UserParameter", "HostMetadata", "RefreshActiveChecks",
    "BufferSend",
};

bool is_live(std::string_view name) {
    return std::find(std::begin(live_parameters), std::end(live_parameters), name) != std::end(live_parameters);
}

bool same_value(const cfg_target& a, const cfg_target& b) {
    return std::visit(
        [&b](auto left) {
            if constexpr (std::is_same_v<decltype(left), std::monostate>) {
                return true;
            } else {
                return *left == *std::get<decltype(left)>(b);
            }
        },
        a);
}

void keep_running_config(const std::string& reason) {
    for (std::string_view line : split_list(reason, '\n'))
        log_write(LOG_LEVEL_WARNING, "cannot reload the configuration, the running one stays: %.*s",
                  static_cast<int>(line.size()), line.data());
}

// The checks a start makes on the file, and those that the running listeners
// add (they need Server whatever the new StartAgents says); -1 with the message.
int check_reloaded(agent_config_values& fresh, const agent_config_values& running, std::string* error) {
    if ((fresh.start_agents != 0 || running.start_agents != 0) && !fresh.server) {
        *error = "StartAgents is not 0, parameter Server must be defined";
        return FAIL;
    }
    if (fresh.server_active && !fresh.server_active->empty()) {
        if (build_active_servers(*fresh.server_active, &fresh.active_servers, error) != SUCCEED) return FAIL;
    }
    derive_host_name(fresh);
    return validate_agent_config(fresh, error);
}

}  // namespace

std::vector<std::string> parameters_needing_restart(agent_config_values& before, agent_config_values& after) {
    std::vector<cfg_line> old_table = agent_parameter_table(before);
    std::vector<cfg_line> new_table = agent_parameter_table(after);
    std::vector<std::string> names;
    for (size_t i = 0; i < old_table.size() && old_table[i].name != nullptr; ++i) {
        if (is_live(old_table[i].name)) continue;
        if (!same_value(old_table[i].target, new_table[i].target)) names.emplace_back(old_table[i].name);
    }
    return names;
}

namespace {

// The service manager hears of the reload from its start to its end, whatever
// the end is.
struct reload_notice {
    reload_notice() { notify_service_manager("RELOADING=1"); }
    ~reload_notice() { notify_service_manager("READY=1"); }
    reload_notice(const reload_notice&) = delete;
    reload_notice& operator=(const reload_notice&) = delete;
};

}  // namespace

void reload_agent_config() {
    reload_notice notice;
    log_write(LOG_LEVEL_INFORMATION, "reloading the configuration file [%s]", config_file().c_str());
    agent_config_values fresh;
    std::vector<cfg_line> table = agent_parameter_table(fresh);
    std::string error;
    if (config_parse_file(config_file().c_str(), table.data(), CFG_FILE_REQUIRED, CFG_STRICT, &error) != SUCCEED)
        return keep_running_config(error);
    agent_config_values parsed = fresh;

    std::shared_ptr<const agent_config_values> running = live_config();
    if (check_reloaded(fresh, *running, &error) != SUCCEED) return keep_running_config(error);
    auto tables = std::make_shared<item_tables>();
    if (build_item_tables(fresh, tables.get(), &error) != SUCCEED) return keep_running_config(error);
    // Only the timeout of the item settings changes live.
    if (running->items != nullptr) tables->settings = running->items->settings;
    tables->settings.timeout = fresh.timeout;

    auto next = std::make_shared<agent_config_values>(*running);
    next->server = fresh.server;
    next->timeout = fresh.timeout;
    next->debug_level = fresh.debug_level;
    next->host_metadata = fresh.host_metadata;
    next->refresh_active_checks = fresh.refresh_active_checks;
    next->buffer_send = fresh.buffer_send;
    next->items = tables;

    // The tables first: a listener takes them from the configuration it holds,
    // other checks from the published set.
    publish_item_tables(std::move(tables));
    publish_live_config(std::move(next));
    log_set_level(fresh.debug_level);

    for (const std::string& name : parameters_needing_restart(parsed_at_start(), parsed))
        log_write(LOG_LEVEL_WARNING, "parameter \"%s\" changed: it takes effect at the next start", name.c_str());
    log_write(LOG_LEVEL_INFORMATION, "configuration reloaded");
}
