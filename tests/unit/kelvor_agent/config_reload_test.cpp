// What a reload compares and builds: the parameters that need a restart, and
// the item tables of a configuration with their refusals.
#include "kelvor_agent/config_reload.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kelvor_agent/user_items.h"

namespace {

TEST(ParametersNeedingRestart, OnlyChangedOnesThatCannotChangeLive) {
    struct change_case {
        const char* what;
        std::function<void(agent_config_values&)> change;
        std::vector<std::string> names;
    };
    const std::vector<change_case> cases = {
        {"nothing", [](agent_config_values&) {}, {}},
        {"live ones",
         [](agent_config_values& v) {
             v.server = "10.0.0.1";
             v.timeout = 9;
             v.debug_level = 4;
             v.alias = {"a:agent.ping"};
             v.user_parameter = {"u,echo 1"};
             v.host_metadata = "m";
             v.refresh_active_checks = 600;
             v.buffer_send = 10;
         },
         {}},
        {"restart ones in table order",
         [](agent_config_values& v) {
             v.perf_counter = {"c,\\2\\674,60"};
             v.listen_port = 20000;
             v.server_active = "127.0.0.1";
             v.buffer_size = 500;
             v.tls_psk_file = "/k";
         },
         {"ServerActive", "BufferSize", "ListenPort", "PerfCounter", "TLSPSKFile"}},
        {"set to its default is no change", [](agent_config_values& v) { v.start_agents = 3; }, {}},
        {"unset is a change", [](agent_config_values& v) { v.log_file.reset(); }, {"LogFile"}},
    };
    for (const change_case& c : cases) {
        agent_config_values before;
        before.log_file = "/var/log/a.log";
        agent_config_values after = before;
        c.change(after);
        EXPECT_EQ(c.names, parameters_needing_restart(before, after)) << c.what;
    }
}

TEST(BuildItemTables, UserParametersThenAliasesWithTheFirstRefusal) {
    struct tables_case {
        std::vector<std::string> user_parameters, aliases;
        const char* error;  // null: built
    };
    const std::vector<tables_case> cases = {
        {{"u.one,echo 1", "u.two[*],echo $1"}, {"a1:u.one", "a2:u.two[x]"}, nullptr},
        {{"u.one"}, {}, "cannot add user parameter \"u.one\": not comma-separated"},
        {{"agent.ping,echo 1"}, {}, "cannot add user parameter \"agent.ping,echo 1\": key \"agent.ping\" already exists"},
        {{"u,echo 1", "u,echo 2"}, {}, "cannot add user parameter \"u,echo 2\": key \"u\" already exists"},
        {{"u[x],echo 1"}, {}, "cannot add user parameter \"u[x],echo 1\": syntax error"},
        {{}, {"a1 agent.ping"}, "cannot add alias \"a1 agent.ping\": invalid character at position 3"},
        {{}, {"a1:agent.ping", "a1:agent.version"}, "failed to add Alias \"a1\": duplicate name"},
    };
    std::string error;
    ASSERT_EQ(0, register_builtin_metrics(&error)) << error;
    for (const tables_case& c : cases) {
        agent_config_values values;
        values.timeout = 7;
        values.user_parameter = c.user_parameters;
        values.alias = c.aliases;
        item_tables tables;
        error.clear();
        int rc = build_item_tables(values, &tables, &error);
        if (c.error == nullptr) {
            EXPECT_EQ(0, rc) << error;
            EXPECT_EQ(7, tables.settings.timeout);
            EXPECT_EQ(c.user_parameters.size(), tables.user_parameters.size());
            ASSERT_EQ(c.aliases.size(), tables.aliases.size());
            EXPECT_EQ("a2", tables.aliases.front().name);  // the newest first
        } else {
            EXPECT_EQ(-1, rc);
            EXPECT_EQ(c.error, error);
        }
    }
    release_metrics();
}

// A check evaluates with the tables it was handed, whatever is published.
TEST(ItemTables, ACheckUsesItsOwnTables) {
    std::string error;
    ASSERT_EQ(0, register_builtin_metrics(&error)) << error;
    auto make = [](const char* alias_target, int timeout) {
        agent_config_values values;
        values.timeout = timeout;
        values.alias = {std::string("which:") + alias_target};
        auto tables = std::make_shared<item_tables>();
        std::string reason;
        EXPECT_EQ(0, build_item_tables(values, tables.get(), &reason)) << reason;
        return tables;
    };
    auto first = make("agent.ping", 3);
    auto second = make("agent.version", 5);
    publish_item_tables(second);
    item_result result;
    ASSERT_EQ(SUCCEED, process_item(*first, "which", 0, result));
    ASSERT_NE(nullptr, get_result_uint64(result));
    EXPECT_EQ(1u, *get_result_uint64(result));
    free_item_result(result);
    ASSERT_EQ(SUCCEED, process_item("which", 0, result));
    EXPECT_EQ(nullptr, get_result_uint64(result));  // agent.version: a text
    free_item_result(result);
    publish_item_tables(nullptr);
    release_metrics();
}

}  // namespace
