// Aliases, user parameters and performance counters taken from the
// configuration's Alias, UserParameter and PerfCounter lists; the first bad
// definition ends the process.
#pragma once

#include <string>
#include <vector>

void load_aliases(const std::vector<std::string>& definitions);
void load_user_parameters(const std::vector<std::string>& definitions);
// Needs the counter registry open (init_perf_collector).
void load_perf_counters(const std::vector<std::string>& definitions);
