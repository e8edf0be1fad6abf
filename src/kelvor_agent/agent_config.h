// The agent's configuration: its values with their defaults, filled once by
// the main thread while loading and read-only once the workers run; the
// snapshot the workers read, which a reload replaces whole; the
// parameter table, the host name taken from HostnameItem when none is
// configured, the active server list built from ServerActive, and the
// validation of the run task. Only the program reads these values; the
// libraries get what they need handed to them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kvrconf/cfg.h"
#include "kvrsysinfo/sysinfo.h"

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
    int hold_log_files = 2;  // 0 never, 1 always, 2 the platform's default (see log_files_held)
    int max_held_log_files = 500;
    int enable_remote_commands = 0;
    int log_remote_commands = 0;
    int unsafe_user_parameters = 0;
    std::vector<std::string> alias;
    std::vector<std::string> user_parameter;
    std::vector<std::string> perf_counter;
    std::optional<std::string> tls_connect;
    std::optional<std::string> tls_accept;
    std::optional<std::string> tls_ca_file;
    std::optional<std::string> tls_crl_file;
    std::optional<std::string> tls_cert_file;
    std::optional<std::string> tls_key_file;
    std::optional<std::string> tls_server_cert_issuer;
    std::optional<std::string> tls_server_cert_subject;
    std::optional<std::string> tls_psk_identity;
    std::optional<std::string> tls_psk_file;

    std::vector<active_server> active_servers;
    std::vector<std::string> tls_warnings;  // logged once the log is open
    // The user parameters, aliases and item settings built from these values.
    std::shared_ptr<const item_tables> items;
};

// The values as loaded at start. Only the main thread changes them, before
// the workers start; what a reload may change is read through live_config().
agent_config_values& agent_config();

// The configuration a check runs with: a worker takes the snapshot at the
// start of a check and keeps it to the check's end, while a reload publishes
// a new one. Before the first publish it is agent_config() itself.
std::shared_ptr<const agent_config_values> live_config();
void publish_live_config(std::shared_ptr<const agent_config_values> values);

// A worker's own hold on the live configuration, for a thread that takes it at
// every request: current() gives what was published last, and takes the lock and
// a reference only when a reload has published other values since its last call.
// The values stay valid until the next call of current() on the same reader.
class live_config_reader {
public:
    const agent_config_values& current();

private:
    uint64_t generation_ = 0;  // none taken yet: publications count from 1
    std::shared_ptr<const agent_config_values> values_;
};

// The values as the file gave them at start, before anything was derived from
// them: a reload compares the parameters that need a restart with these.
agent_config_values& parsed_at_start();

// Whether log items keep their files open between checks: HoldLogFiles 0 or 1 as
// given; 2 holds on Linux, where a removed file stays readable and nothing else
// notices, and not on Windows, where an open handle makes a writer that reopens
// its log without sharing fail.
bool log_files_held(const agent_config_values& values);

// The configuration file path: the -c argument or the platform's default.
std::string& config_file();
const char* default_config_file();


// The parameters in their documented order, storing into `values`, ended
// by a record whose name is null.
std::vector<cfg_line> agent_parameter_table(agent_config_values& values);

// 0: the file is required and the result validated; 1: the file is optional
// and nothing is validated. Ends the process with status 1 on any error.
void load_agent_config(int optional);

// The run task and -t/-p load the keys and certificates after the
// configuration (the service tasks do not: a broken key must not keep a
// service from being stopped or removed). Ends the process with status 1 and
// the message on a refusal; `print_warnings` prints the warnings at once,
// otherwise the log takes them once it is open.
void load_tls_or_exit(bool print_warnings);

// Drops the Alias, UserParameter and PerfCounter lists once their consumers
// have taken them.
void free_config_lists();

// The steps of load_agent_config that return instead of exiting.

// What the item handlers read of the configuration.
item_settings make_item_settings(const agent_config_values& values);
// Copies that into the item framework.
void hand_over_item_settings(const agent_config_values& values);

// Fills `values.hostname` from `values.hostname_item` (default
// "system.hostname") when it is not set, and warns about conflicting pairs.
void derive_host_name(agent_config_values& values);

// Appends the entries of a comma-separated ServerActive text; -1 with the
// message when an address is invalid or repeats.
int build_active_servers(const std::string& text, std::vector<active_server>* servers, std::string* error);

// Loads the keys and certificates the TLS parameters name; -1 with the
// message when they cannot work together or cannot be loaded.
int load_tls_config(agent_config_values& values, std::string* error);

// The run task's checks in order; -1 with the message of the first failure.
int validate_agent_config(const agent_config_values& values, std::string* error);
