// The agent's configuration values: defaults here, filled once by the main
// thread while loading the configuration, read-only once the workers run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct active_server {
    std::string host;
    uint16_t port = 0;
};

struct agent_config_values {
    std::optional<std::string> server;
    std::optional<std::string> server_active;
    std::optional<std::string> hostname;
    std::optional<std::string> hostname_item;
    std::optional<std::string> host_metadata;
    std::optional<std::string> host_metadata_item;
    int buffer_size = 100;
    int buffer_send = 5;
    std::optional<std::string> log_file;
    int log_file_size = 1;
    int timeout = 3;
    int listen_port = 10050;
    std::optional<std::string> listen_ip;
    std::optional<std::string> source_ip;
    int debug_level = 3;
    int start_agents = 3;
    int refresh_active_checks = 120;
    int max_lines_per_second = 100;
    int enable_remote_commands = 0;
    int log_remote_commands = 0;
    int unsafe_user_parameters = 0;
    std::vector<std::string> alias;
    std::vector<std::string> user_parameter;
    std::vector<std::string> perf_counter;

    std::vector<active_server> active_servers;
};

agent_config_values& agent_config();

// The configuration file path: the -c argument or the platform's default.
std::string& config_file();
const char* default_config_file();
