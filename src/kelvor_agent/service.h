// The service tasks (-i -d -s -x) and the dispatcher the run task hands
// control to. Windows: the service control manager and the event source of the
// system log type. Linux: a systemd unit, driven through systemctl.
#pragma once

#include <string>
#include <string_view>

// The service name and the event source name (the same text, at most 63
// bytes); "Kelvor Agent" unless set. With -m: "Kelvor Agent [<Hostname>]".
void set_service_names(std::string_view name);
const std::string& service_name();
std::string multiple_agents_service_name(std::string_view hostname);
// Sets both names for several agents on one host and remembers the host name
// (the Linux unit is named after it); empty until then.
void set_multiple_agents_names(std::string_view hostname);
const std::string& service_host_name();

// SUCCEED or FAIL; every message goes to standard error.
int install_service(const char* program_path, int multiple_agents);
int uninstall_service();
int start_service();
int stop_service();

// Carries out one of the service tasks (TASK_INSTALL_SERVICE ...
// TASK_STOP_SERVICE); SUCCEED or FAIL.
int run_service_task(int task, const char* program_path, int flags);

// Runs the agent under the service manager or, when not started by it, in the
// console; returns when the agent has stopped.
void run_service_dispatcher();

// The program the service runs: an absolute path that does not end in ".exe"
// (in any case) gets ".exe" appended, since the service manager starts exactly
// the file it is given.
std::string service_program_path(std::string absolute_path);

// "\"<program>\" [--multiple-agents ]--config \"<config>\"".
std::string service_command_line(const std::string& program, bool multiple_agents, const std::string& config);
