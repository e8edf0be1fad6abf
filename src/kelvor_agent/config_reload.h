// The reload of the configuration while the agent runs.
#pragma once

#include <string>
#include <vector>

#include "kelvor_agent/agent_config.h"

// Re-reads the configuration file. An invalid file leaves the running
// configuration as it is, with the reason logged at warning level; otherwise
// the parameters that can change live are published for the checks that start
// from now on, and each changed parameter that needs a restart is logged.
void reload_agent_config();

// The names, in table order, of the parameters that differ between the two
// parsed configurations and take effect only at a restart.
std::vector<std::string> parameters_needing_restart(agent_config_values& before, agent_config_values& after);
