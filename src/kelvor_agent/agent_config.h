// Loading the agent's configuration: the parameter table, the host name taken
// from HostnameItem when none is configured, the active server list built
// from ServerActive, and the validation of the run task.
#pragma once

#include <string>
#include <vector>

#include "kvrcommon/agent_config.h"
#include "kvrconf/cfg.h"

// The 24 parameters in their documented order, storing into `values`, ended
// by a record whose name is null.
std::vector<cfg_line> agent_parameter_table(agent_config_values& values);

// 0: the file is required and the result validated; 1: the file is optional
// and nothing is validated. Ends the process with status 1 on any error.
void load_agent_config(int optional);

// Drops the Alias, UserParameter and PerfCounter lists once their consumers
// have taken them.
void free_config_lists();

// The steps of load_agent_config that return instead of exiting.

// Copies what the item handlers read of the configuration into the item framework.
void hand_over_item_settings(const agent_config_values& values);

// Fills `values.hostname` from `values.hostname_item` (default
// "system.hostname") when it is not set, and warns about conflicting pairs.
void derive_host_name(agent_config_values& values);

// Appends the entries of a comma-separated ServerActive text; -1 with the
// message when an address is invalid or repeats.
int build_active_servers(const std::string& text, std::vector<active_server>* servers, std::string* error);

// The run task's checks in order; -1 with the message of the first failure.
int validate_agent_config(const agent_config_values& values, std::string* error);
