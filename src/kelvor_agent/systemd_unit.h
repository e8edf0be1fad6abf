// The systemd unit that the Linux service tasks write: its file name, its text
// and how a word of its command line is quoted. Pure text, no file access.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// "kelvor-agentd.service"; with several agents on one host
// "kelvor-agentd-<host name>.service", the host name escaped as systemd escapes
// unit names (every byte outside [A-Za-z0-9:_.-] as "\xNN").
std::string systemd_unit_name(bool multiple_agents, std::string_view hostname);

// The unit name is also the unit file's name, so it has at most as many bytes
// as a file name may (systemd's own limit is the same).
inline constexpr size_t SYSTEMD_UNIT_NAME_MAX = 255;
// Nothing when the unit name can be used, else why it cannot.
std::optional<std::string> systemd_unit_name_problem(const std::string& unit);

// One word of ExecStart=: in double quotes, with backslash and double quote
// escaped, "%" doubled (a specifier otherwise) and "$" doubled (a variable
// otherwise). Nothing for a word with a control character: systemd would end
// or change the line there.
std::optional<std::string> systemd_quote_word(std::string_view word);

// The directory under /var/log that systemd hands to an unprivileged service
// for a log file path ("/var/log/kelvor/agent.log" gives "kelvor"); nothing
// for a path elsewhere or one that is not plain.
std::optional<std::string> systemd_logs_directory(std::string_view log_file);

// The system user that packages create for the agent, with the groups that
// let it read /var/log and the journal.
inline constexpr const char* SYSTEMD_AGENT_USER = "_kelvor";

struct systemd_unit_settings {
    std::string program;     // absolute
    std::string config;      // absolute
    bool multiple_agents = false;
    bool config_world_readable = true;  // an unprivileged user can read it
    bool agent_user = false;            // SYSTEMD_AGENT_USER exists and can read the configuration
    std::string log_file;    // LogFile, empty for the system log
};

// The sandbox of the unit, one setting a line: the same for every variant.
extern const char* const systemd_hardening_lines[];

// The unit text, or nothing when a path cannot be written into it (then
// *error says why). A notify service that checks its configuration before it
// starts and reloads on SIGHUP, in the sandbox above. It runs as the agent's
// system user where that exists, else as a user that systemd allocates
// (DynamicUser=), unless the configuration needs root: a configuration file
// only root can read, or a log file outside a directory of /var/log.
std::optional<std::string> systemd_unit_text(const systemd_unit_settings& settings, std::string* error);
