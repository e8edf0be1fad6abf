#include "kelvor_agent/config_check.h"

#include <cstdio>
#include <string_view>
#include <vector>

#include "kelvor_agent/agent_config.h"
#include "kelvor_agent/user_items.h"
#include "kvrbase/common.h"
#include "kvrbase/str.h"
#include "kvrcounters/perfstat.h"
#include "kvrlog/log.h"
#include "kvrtls/tls.h"

namespace {

// A HostnameItem is evaluated as a start evaluates it only when it is the
// local host name: another item might connect somewhere or run a command.
bool host_name_item_is_local(const std::optional<std::string>& item) {
    if (!item) return true;
    std::string_view key = *item;
    return key.substr(0, key.find('[')) == "system.hostname";
}

// The start's checks on the parsed values, in the start's order; each
// failure is one message.
std::vector<std::string> start_checks(agent_config_values& values) {
    std::vector<std::string> problems;
    std::string error;
    if (values.start_agents != 0 && !values.server)
        problems.emplace_back("StartAgents is not 0, parameter Server must be defined");
    if (values.server_active && !values.server_active->empty() &&
        build_active_servers(*values.server_active, &values.active_servers, &error) != SUCCEED)
        problems.push_back(error);
    hand_over_item_settings(values);
    bool host_name_checked = values.hostname.has_value() || host_name_item_is_local(values.hostname_item);
    if (host_name_checked) {
        derive_host_name(values);
    } else {
        print_error("the host name comes from [%s] at start: it is not checked here", values.hostname_item->c_str());
        values.hostname = "unchecked";
    }
    hand_over_item_settings(values);
    if (validate_agent_config(values, &error) != SUCCEED) problems.push_back(error);
    if (load_tls_config(values, &error) != SUCCEED) problems.push_back(error);
    for (const std::string& warning : values.tls_warnings) print_error("%s", warning.c_str());
    tls_free();
    item_tables tables;
    if (build_item_tables(values, &tables, &error) != SUCCEED) problems.push_back(error);
    return problems;
}

}  // namespace

int check_configuration(const std::string& path) {
    agent_config_values& values = agent_config();
    std::vector<cfg_line> table = agent_parameter_table(values);
    std::vector<cfg_problem> found;
    config_check_file(path.c_str(), table.data(), CFG_STRICT, &found);
    std::vector<std::string> problems;
    for (const cfg_problem& p : found)
        problems.push_back(p.line > 0 ? format_string("%s:%d: %s", p.file.c_str(), p.line, p.message.c_str())
                                      : p.message);
    // Values that did not parse keep their defaults: the start's checks of
    // them would only mislead.
    if (problems.empty()) problems = start_checks(values);
    if (problems.empty()) {
        // Ends the process with the counter's message, as a start does.
        init_perf_collector(0);
        read_perf_counter_settings(values.perf_counter);
        close_perf_collector();
    }
    for (const std::string& problem : problems) fprintf(stderr, "%s\n", problem.c_str());
    fflush(stderr);
    if (!problems.empty()) return 1;
    printf("configuration file [%s] is valid\n", path.c_str());
    fflush(stdout);
    return 0;
}
