// The agent's configuration: every parameter through the parser into its
// field, the documented ranges, the ServerActive list, the run task's checks,
// the host name taken from HostnameItem, and the two configuration files the
// project ships.
#include "kelvor_agent/agent_config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kvrbase/str.h"
#include "kvrconf/cfg_parts.h"
#include "kvrconf/fake_files.h"
#include "kvrsysinfo/common/hostname.h"
#include "kvrsysinfo/sysinfo.h"
#include "source_tree.h"

namespace {

// ---------------------------------------------------------------- table

// One file sets every parameter to something other than its default; each
// value must land in its own field, and an empty file needs none of them.
TEST(AgentParameterTable, EveryParameterReachesItsField) {
    const std::string text =
        "Server=127.0.0.1,::1\n"
        "ServerActive=127.0.0.1:10052\n"
        "Hostname=name-1\n"
        "HostnameItem=agent.ping\n"
        "HostMetadata=meta-1\n"
        "HostMetadataItem=agent.version\n"
        "BufferSize=201\n"
        "BufferSend=7\n"
        "LogFile=/var/tmp/agent.log\n"
        "LogFileSize=9\n"
        "Timeout=11\n"
        "ListenPort=20001\n"
        "ListenIP=127.0.0.1,::1\n"
        "SourceIP=127.0.0.2\n"
        "DebugLevel=4\n"
        "StartAgents=5\n"
        "RefreshActiveChecks=61\n"
        "MaxLinesPerSecond=12\n"
        "HoldLogFiles=0\n"
        "MaxHeldLogFiles=33\n"
        "EnableRemoteCommands=1\n"
        "LogRemoteCommands=1\n"
        "UnsafeUserParameters=1\n"
        "Alias=a.1:agent.ping\n"
        "Alias=a.2:agent.version\n"
        "UserParameter=u.1,echo 1\n"
        "PerfCounter=c.1,\"\\System\\Threads\",60\n";
    agent_config_values v;
    std::vector<cfg_line> table = agent_parameter_table(v);
    std::string error;
    EXPECT_EQ(0, check_cfg_table(table.data(), &error)) << error;
    fake_files files(cfg_path_style::posix);
    files.file("/all.conf", text);
    ASSERT_EQ(0, parse_config("/all.conf", table.data(), CFG_FILE_REQUIRED, CFG_STRICT, files, &error)) << error;

    using text_field = std::optional<std::string>;
    EXPECT_EQ(text_field("127.0.0.1,::1"), v.server);
    EXPECT_EQ(text_field("127.0.0.1:10052"), v.server_active);
    EXPECT_EQ(text_field("name-1"), v.hostname);
    EXPECT_EQ(text_field("agent.ping"), v.hostname_item);
    EXPECT_EQ(text_field("meta-1"), v.host_metadata);
    EXPECT_EQ(text_field("agent.version"), v.host_metadata_item);
    EXPECT_EQ(text_field("/var/tmp/agent.log"), v.log_file);
    EXPECT_EQ(text_field("127.0.0.1,::1"), v.listen_ip);
    EXPECT_EQ(text_field("127.0.0.2"), v.source_ip);
    const std::vector<std::pair<int, int>> numbers = {
        {201, v.buffer_size},  {7, v.buffer_send},           {9, v.log_file_size},
        {11, v.timeout},       {20001, v.listen_port},       {4, v.debug_level},
        {5, v.start_agents},   {61, v.refresh_active_checks}, {12, v.max_lines_per_second},
        {1, v.enable_remote_commands}, {1, v.log_remote_commands}, {1, v.unsafe_user_parameters},
        {0, v.hold_log_files}, {33, v.max_held_log_files},
    };
    for (size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i].first, numbers[i].second) << "number " << i;
    EXPECT_EQ((std::vector<std::string>{"a.1:agent.ping", "a.2:agent.version"}), v.alias);
    EXPECT_EQ(std::vector<std::string>{"u.1,echo 1"}, v.user_parameter);
    EXPECT_EQ(std::vector<std::string>{"c.1,\"\\System\\Threads\",60"}, v.perf_counter);

    agent_config_values empty;
    std::vector<cfg_line> empty_table = agent_parameter_table(empty);
    files.file("/empty.conf", "");
    EXPECT_EQ(0, parse_config("/empty.conf", empty_table.data(), CFG_FILE_REQUIRED, CFG_STRICT, files, &error))
        << error;
}

TEST(AgentParameterTable, DefaultsAndBoundsThroughTheParser) {
    agent_config_values defaults;
    EXPECT_EQ(100, defaults.buffer_size);
    EXPECT_EQ(5, defaults.buffer_send);
    EXPECT_EQ(1, defaults.log_file_size);
    EXPECT_EQ(3, defaults.timeout);
    EXPECT_EQ(10050, defaults.listen_port);
    EXPECT_EQ(3, defaults.debug_level);
    EXPECT_EQ(3, defaults.start_agents);
    EXPECT_EQ(120, defaults.refresh_active_checks);
    EXPECT_EQ(100, defaults.max_lines_per_second);
    EXPECT_FALSE(defaults.server || defaults.server_active || defaults.hostname || defaults.hostname_item ||
                 defaults.host_metadata || defaults.host_metadata_item || defaults.log_file || defaults.listen_ip ||
                 defaults.source_ip);

    struct bound_case {
        const char* line;
        bool accepted;
    } cases[] = {
        {"BufferSize=2K", true},     {"BufferSize=2k", false},     {"BufferSize=1", false},
        {"BufferSize=65535", true},  {"BufferSize=64K", false},    {"ListenPort=80", false},
        {"ListenPort=1024", true},   {"ListenPort=32767", true},   {"ListenPort=32768", false},
        {"RefreshActiveChecks=59", false}, {"RefreshActiveChecks=60", true}, {"Timeout=0", false},
        {"Timeout=30", true},        {"Timeout=31", false},        {"DebugLevel=4", true},
        {"DebugLevel=5", false},     {"StartAgents=0", true},      {"StartAgents=101", false},
        {"LogFileSize=0", true},     {"LogFileSize=1025", false},  {"EnableRemoteCommands=2", false},
        {"MaxLinesPerSecond=0", false}, {"BufferSend=3600", true}, {"BufferSend=3601", false},
        {"Hostname=", true},         {"hostname=x", false},        {"Include2=x", false},
    };
    for (const bound_case& c : cases) {
        agent_config_values values;
        std::vector<cfg_line> table = agent_parameter_table(values);
        fake_files files(cfg_path_style::posix);
        files.file("/a.conf", std::string(c.line) + "\n");
        std::string error;
        EXPECT_EQ(c.accepted ? 0 : -1,
                  parse_config("/a.conf", table.data(), CFG_FILE_REQUIRED, CFG_STRICT, files, &error))
            << c.line << " " << error;
    }
}

// ---------------------------------------------------------------- ServerActive

TEST(BuildActiveServers, SplitsParsesAndRefusesRepeats) {
    struct server_case {
        const char* text;
        std::vector<std::pair<std::string, uint16_t>> servers;
        const char* error;
    } cases[] = {
        {"a,b:10052,[::1]", {{"a", 10051}, {"b", 10052}, {"::1", 10051}}, nullptr},
        {"[::1]:10060,::1", {{"::1", 10060}, {"::1", 10051}}, nullptr},
        {"a,a:10052", {{"a", 10051}, {"a", 10052}}, nullptr},
        {"host,HOST", {{"host", 10051}, {"HOST", 10051}}, nullptr},
        {"a,,b", {{"a", 10051}, {"", 10051}, {"b", 10051}}, nullptr},
        {"127.0.0.1,localhost", {{"127.0.0.1", 10051}, {"localhost", 10051}}, nullptr},
        {"a,b,a", {}, "error parsing a \"ServerActive\" option: address \"a\" specified more than once"},
        {"a:10051,a", {}, "error parsing a \"ServerActive\" option: address \"a\" specified more than once"},
        {"a,b:99999", {}, "error parsing a \"ServerActive\" option: address \"b:99999\" is invalid"},
        {"[::1", {}, "error parsing a \"ServerActive\" option: address \"[::1\" is invalid"},
    };
    for (const server_case& c : cases) {
        std::vector<active_server> servers;
        std::string error;
        int rc = build_active_servers(c.text, &servers, &error);
        if (c.error != nullptr) {
            EXPECT_EQ(-1, rc) << c.text;
            EXPECT_EQ(c.error, error) << c.text;
            continue;
        }
        ASSERT_EQ(0, rc) << c.text << ": " << error;
        std::vector<std::pair<std::string, uint16_t>> got;
        for (const active_server& s : servers) got.emplace_back(s.host, s.port);
        EXPECT_EQ(c.servers, got) << c.text;
    }
}

// ---------------------------------------------------------------- validation

agent_config_values valid_values() {
    agent_config_values values;
    values.hostname = "host-1";
    return values;
}

std::string repeat(const std::string& text, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += text;
    return out;
}

TEST(ValidateAgentConfig, ChecksInOrder) {
    struct validate_case {
        const char* what;
        void (*change)(agent_config_values&);
        const char* error;  // null: valid
    } cases[] = {
        {"defaults with a name", [](agent_config_values&) {}, nullptr},
        {"no name", [](agent_config_values& v) { v.hostname.reset(); },
         "\"Hostname\" configuration parameter is not defined"},
        {"no name and a bad source", [](agent_config_values& v) { v.hostname.reset(); v.source_ip = "x"; },
         "\"Hostname\" configuration parameter is not defined"},
        {"bad character", [](agent_config_values& v) { v.hostname = "a/b"; },
         "invalid \"Hostname\" configuration parameter: 'a/b': name contains invalid character '/'"},
        {"empty name", [](agent_config_values& v) { v.hostname = ""; },
         "invalid \"Hostname\" configuration parameter: '': name is empty"},
        {"128 characters", [](agent_config_values& v) { v.hostname = std::string(128, 'h'); }, nullptr},
        {"blank and underscore", [](agent_config_values& v) { v.hostname = "my host_1.a-b"; }, nullptr},
        {"255 two-byte characters", [](agent_config_values& v) { v.host_metadata = repeat("\xC3\xA9", 255); }, nullptr},
        {"256 characters", [](agent_config_values& v) { v.host_metadata = std::string(256, 'm'); },
         "the value of \"HostMetadata\" configuration parameter cannot be longer than 255 characters"},
        {"metadata before name", [](agent_config_values& v) { v.host_metadata = std::string(256, 'm'); v.hostname = "a/b"; },
         "invalid \"Hostname\" configuration parameter: 'a/b': name contains invalid character '/'"},
        {"nothing enabled", [](agent_config_values& v) { v.start_agents = 0; },
         "either active or passive checks must be enabled"},
        {"only active", [](agent_config_values& v) { v.start_agents = 0; v.active_servers.push_back({"a", 10051}); },
         nullptr},
        {"empty source", [](agent_config_values& v) { v.source_ip = ""; },
         "invalid \"SourceIP\" configuration parameter: ''"},
        {"name as source", [](agent_config_values& v) { v.source_ip = "localhost"; },
         "invalid \"SourceIP\" configuration parameter: 'localhost'"},
        {"IPv4 source", [](agent_config_values& v) { v.source_ip = "127.0.0.1"; }, nullptr},
        {"IPv6 source", [](agent_config_values& v) { v.source_ip = "::1"; }, nullptr},
        {"disabled before source", [](agent_config_values& v) { v.start_agents = 0; v.source_ip = ""; },
         "either active or passive checks must be enabled"},
    };
    for (const validate_case& c : cases) {
        agent_config_values values = valid_values();
        c.change(values);
        std::string error;
        int rc = validate_agent_config(values, &error);
        if (c.error == nullptr) {
            EXPECT_EQ(0, rc) << c.what << ": " << error;
        } else {
            EXPECT_EQ(-1, rc) << c.what;
            EXPECT_EQ(c.error, error) << c.what;
        }
    }

    agent_config_values values = valid_values();
    values.hostname = std::string(129, 'h');
    std::string error;
    EXPECT_EQ(-1, validate_agent_config(values, &error));
    EXPECT_EQ("invalid \"Hostname\" configuration parameter: '" + std::string(129, 'h') +
                  "': name is too long (max 128 characters)",
              error);
}

// ---------------------------------------------------------------- host name

int long_name(const item_request&, item_result& result) {
    set_result_string(result, std::string(100, 'a') + std::string(100, 'b'));
    return ITEM_OK;
}

int number_only(const item_request&, item_result& result) {
    set_result_uint64(result, 42);
    return ITEM_OK;
}

int message_only(const item_request&, item_result& result) {
    set_result_message(result, "no name here");
    return ITEM_OK;
}

class DeriveHostName : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, register_builtin_metrics(nullptr));
        ASSERT_EQ(0, register_metric({"test.long", 0, long_name, std::nullopt}, nullptr));
        ASSERT_EQ(0, register_metric({"test.number", 0, number_only, std::nullopt}, nullptr));
        ASSERT_EQ(0, register_metric({"test.message", 0, message_only, std::nullopt}, nullptr));
    }
    void TearDown() override { release_metrics(); }

    // Runs the derivation and returns what it wrote to standard error.
    std::string derive(agent_config_values& values) {
        ::testing::internal::CaptureStderr();
        derive_host_name(values);
        return ::testing::internal::GetCapturedStderr();
    }
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(DeriveHostName, FromTheDefaultItem) {
    agent_config_values values;
    std::string err = derive(values);
    std::string computer, error;
    ASSERT_EQ(0, read_computer_name(&computer, &error)) << error;
    EXPECT_EQ(std::optional<std::string>(computer), values.hostname);
    EXPECT_EQ(std::optional<std::string>("system.hostname"), values.hostname_item);
    EXPECT_EQ("", err);
}

TEST_F(DeriveHostName, FromAConfiguredItem) {
    struct item_case {
        const char* item;
        std::optional<std::string> hostname;
        const char* warning;  // null: none
    } cases[] = {
        {"test.number", "42", nullptr},
        {"system.hostname[host]", std::nullopt, nullptr},  // filled in below
        {"test.long", std::string(100, 'a') + std::string(28, 'b'),
         "Warning: hostname truncated to [aaaa"},
        {"agent.pingx", std::nullopt, "Warning: failed to get system hostname from [agent.pingx])"},
        {"agent.ping[x]", std::nullopt, "Warning: failed to get system hostname from [agent.ping[x]])"},
        {"test.message", std::nullopt, "Warning: failed to get system hostname from [test.message])"},
        {"agent.hostname", std::nullopt, "Warning: failed to get system hostname from [agent.hostname])"},
    };
    for (item_case c : cases) {
        if (std::string(c.item) == "system.hostname[host]") {
            std::string name, error;
            ASSERT_EQ(0, read_network_host_name(&name, &error)) << error;
            c.hostname = name;
        }
        agent_config_values values;
        values.hostname_item = c.item;
        std::string err = derive(values);
        EXPECT_EQ(c.hostname, values.hostname) << c.item;
        if (c.warning == nullptr)
            EXPECT_EQ("", err) << c.item;
        else
            EXPECT_TRUE(contains(err, c.warning)) << c.item << ": " << err;
    }
    agent_config_values values;
    values.hostname_item = "test.long";
    std::string err = derive(values);
    EXPECT_TRUE(contains(err, "hostname truncated to [" + *values.hostname + "])")) << err;
}

TEST_F(DeriveHostName, ConfiguredPairsWarn) {
    agent_config_values values;
    values.hostname = "configured";
    values.hostname_item = "test.long";
    values.host_metadata = "meta";
    values.host_metadata_item = "test.number";
    std::string err = derive(values);
    EXPECT_EQ(std::optional<std::string>("configured"), values.hostname);
    EXPECT_TRUE(contains(err, "Warning: both Hostname and HostnameItem defined, using [configured]")) << err;
    EXPECT_TRUE(contains(err, "Warning: both HostMetadata and HostMetadataItem defined, using [meta]")) << err;

    agent_config_values plain;
    plain.hostname = "configured";
    EXPECT_EQ("", derive(plain));
    EXPECT_FALSE(plain.hostname_item.has_value());
}

// ---------------------------------------------------------------- shipped files

std::string source_file(const char* relative) { return source_tree_file(KVR_SOURCE_DIR, relative); }

TEST(ShippedConfiguration, LocalConfPassesTheRunTasksChecks) {
    agent_config_values values;
    std::vector<cfg_line> table = agent_parameter_table(values);
    std::string error, path = source_file("conf/local.conf");
    ASSERT_EQ(0, parse_config(path.c_str(), table.data(), CFG_FILE_REQUIRED, CFG_STRICT, native_cfg_file_system(),
                              &error))
        << error;
    ASSERT_TRUE(values.server.has_value());
    EXPECT_NE(0, values.start_agents);
    EXPECT_EQ(0, string_in_list(*values.server, "127.0.0.1", ','));
    ASSERT_TRUE(values.listen_ip.has_value());
    // Loopback only: every listening address is a loopback one.
    std::stringstream addresses(*values.listen_ip);
    for (std::string address; std::getline(addresses, address, ',');)
        EXPECT_TRUE(address == "127.0.0.1" || address == "::1") << address;
    if (values.server_active) {
        ASSERT_EQ(0, build_active_servers(*values.server_active, &values.active_servers, &error)) << error;
    }
    EXPECT_EQ(0, validate_agent_config(values, &error)) << error;
}

TEST(ShippedConfiguration, SampleDocumentsEveryParameterAtItsDefault) {
    std::ifstream in(source_file("conf/kelvor_agentd.conf"), std::ios::binary);
    ASSERT_TRUE(in.good());
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();

    // As shipped everything is commented out: nothing changes.
    agent_config_values shipped;
    std::vector<cfg_line> shipped_table = agent_parameter_table(shipped);
    fake_files files(cfg_path_style::posix);
    files.file("/sample.conf", text);
    std::string error;
    ASSERT_EQ(0, parse_config("/sample.conf", shipped_table.data(), CFG_FILE_REQUIRED, CFG_STRICT, files, &error))
        << error;

    // Each parameter has one "# Name=default" line; uncommented, the numbers
    // must give the built-in defaults and every line must parse.
    agent_config_values defaults, uncommented;
    std::vector<cfg_line> table = agent_parameter_table(uncommented);
    std::vector<cfg_line> default_table = agent_parameter_table(defaults);
    std::string lines;
    for (size_t i = 0; table[i].name != nullptr; ++i) {
        std::string marker = std::string("\n# ") + table[i].name + "=";
        size_t at = text.find(marker);
        ASSERT_NE(std::string::npos, at) << table[i].name;
        EXPECT_EQ(std::string::npos, text.find(marker, at + 1)) << table[i].name;
        size_t end = text.find('\n', at + 1);
        lines += text.substr(at + 3, end - at - 3) + "\n";
    }
    files.file("/defaults.conf", lines);
    ASSERT_EQ(0, parse_config("/defaults.conf", table.data(), CFG_FILE_REQUIRED, CFG_STRICT, files, &error)) << error;
    for (size_t i = 0; table[i].name != nullptr; ++i) {
        if (table[i].type == CFG_INT) {
            EXPECT_EQ(*std::get<int*>(default_table[i].target), *std::get<int*>(table[i].target)) << table[i].name;
        }
    }
    EXPECT_EQ(std::optional<std::string>("system.hostname"), uncommented.hostname_item);
}

// ---------------------------------------------------------------- live values

// A listener's reader gives each publication from its next call on, and keeps the
// values it gave alive until then, however many reloads come between.
TEST(LiveConfigReader, FollowsEveryPublicationAndHoldsWhatItGaveUntilItsNextCall) {
    live_config_reader reader;
    publish_live_config(nullptr);
    EXPECT_EQ(&agent_config(), &reader.current());

    auto first = std::make_shared<agent_config_values>();
    first->timeout = 7;
    std::weak_ptr<const agent_config_values> first_alive = first;
    publish_live_config(first);
    first.reset();
    const agent_config_values& taken = reader.current();
    EXPECT_EQ(first_alive.lock().get(), &taken);
    EXPECT_EQ(7, taken.timeout);

    // Two reloads in a row: the values taken stay valid, and the next call gives the last.
    auto second = std::make_shared<agent_config_values>();
    second->timeout = 8;
    publish_live_config(second);
    auto third = std::make_shared<agent_config_values>();
    third->timeout = 9;
    publish_live_config(third);
    EXPECT_FALSE(first_alive.expired());
    EXPECT_EQ(7, taken.timeout);
    EXPECT_EQ(third.get(), &reader.current());
    EXPECT_TRUE(first_alive.expired());
    EXPECT_EQ(third.get(), live_config().get());

    // A second reader is independent of the first one's calls.
    live_config_reader other;
    publish_live_config(nullptr);
    EXPECT_EQ(&agent_config(), &other.current());
    EXPECT_EQ(&agent_config(), &reader.current());
}

}  // namespace
