#include "kelvor_agent/user_items.h"

#include <cstdlib>

#include "kelvor_agent/agent_config.h"
#include "kvrbase/common.h"
#include "kvrbase/str.h"
#include "kvrcommon/alias.h"
#include "kvrcounters/perfstat.h"
#include "kvrlog/log.h"
#include "kvrsysinfo/common/run.h"
#include "kvrsysinfo/item_key.h"
#ifdef _WIN32
#include "kvrbase/wide.h"
#endif

namespace {

[[noreturn]] void bad_perf_counter_setting(const std::string& value, const std::string& message) {
    log_write(LOG_LEVEL_CRIT, "cannot add performance counter \"%s\": %s", value.c_str(), message.c_str());
    exit(EXIT_FAILURE);
}

int add_aliases(const std::vector<std::string>& definitions, std::vector<alias_entry>* aliases, std::string* error) {
    for (const std::string& definition : definitions) {
        const char* start = definition.c_str();
        const char* cursor = start;
        bool valid = validate_key(&cursor) == 0 && *cursor == ':';
        const char* target = cursor + 1;
        if (valid) {
            cursor = target;
            valid = validate_key(&cursor) == 0 && *cursor == '\0';
        }
        if (!valid) {
            *error = format_string("cannot add alias \"%s\": invalid character at position %ld", definition.c_str(),
                                   static_cast<long>(cursor - start) + 1);
            return -1;
        }
        if (add_alias(*aliases, std::string(start, static_cast<size_t>(target - 1 - start)), std::string(target),
                      error) != 0)
            return -1;
    }
    return 0;
}

int add_user_parameters(const std::vector<std::string>& definitions, std::vector<metric>* entries,
                        std::string* error) {
    for (const std::string& definition : definitions) {
        size_t comma = definition.find(',');
        if (comma == std::string::npos) {
            *error = format_string("cannot add user parameter \"%s\": not comma-separated", definition.c_str());
            return -1;
        }
        std::string reason;
        if (add_user_parameter(*entries, definition.substr(0, comma), definition.substr(comma + 1), &reason) != 0) {
            *error = format_string("cannot add user parameter \"%s\": %s", definition.c_str(), reason.c_str());
            return -1;
        }
    }
    return 0;
}

}  // namespace

int build_item_tables(const agent_config_values& values, item_tables* tables, std::string* error) {
    tables->settings = make_item_settings(values);
    tables->user_parameters.clear();
    tables->aliases.clear();
    if (add_user_parameters(values.user_parameter, &tables->user_parameters, error) != 0) return -1;
    if (add_aliases(values.alias, &tables->aliases, error) != 0) return -1;
    return check_alias_names(*tables, error);
}

int check_alias_names(const item_tables& tables, std::string* error) {
    for (const alias_entry& known : alias_list()) {
        for (const alias_entry& entry : tables.aliases) {
            if (entry.name == known.name) {
                *error = format_string("failed to add Alias \"%s\": duplicate name", entry.name.c_str());
                return -1;
            }
        }
    }
    return 0;
}

void load_user_items() {
    auto tables = std::make_shared<item_tables>();
    std::string error;
    if (build_item_tables(agent_config(), tables.get(), &error) != 0) {
        log_write(LOG_LEVEL_CRIT, "%s", error.c_str());
        exit(EXIT_FAILURE);
    }
    agent_config().items = tables;
    publish_item_tables(std::move(tables));
}

void read_perf_counter_settings(const std::vector<std::string>& values) {
    for (const std::string& value : values) {
        const char* params = value.c_str();
        if (count_key_params(params) > 3) bad_perf_counter_setting(value, "Too many parameters.");
        char name[PERF_MAX_COUNTER_PATH], path[PERF_MAX_COUNTER_PATH], period[8];
        if (copy_key_param(params, 1, name, sizeof name) != 0) bad_perf_counter_setting(value, "Cannot parse key.");
        if (copy_key_param(params, 2, path, sizeof path) != 0)
            bad_perf_counter_setting(value, "Cannot parse counter path.");
        if (copy_key_param(params, 3, period, sizeof period) != 0)
            bad_perf_counter_setting(value, "Cannot parse interval.");
#ifdef _WIN32
        // The configuration file is in the system's ANSI code page.
        wide_to_utf8_buffer(acp_to_wide(path).c_str(), path, sizeof path);
#endif
        if (check_counter_path(path) != SUCCEED) bad_perf_counter_setting(value, "Invalid counter path.");
        long interval = strtol(period, nullptr, 10);
        if (interval < 1 || interval > PERF_MAX_INTERVAL) bad_perf_counter_setting(value, "Interval out of range.");
        std::string error;
        if (!add_perf_counter(name, path, static_cast<int>(interval), &error))
            bad_perf_counter_setting(value, error.empty() ? "Failed to add new performance counter." : error);
    }
}
