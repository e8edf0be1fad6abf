// Aliases, user parameters and performance counters taken from the
// configuration's Alias, UserParameter and PerfCounter lists.
#pragma once

#include <string>
#include <vector>

#include "kvrsysinfo/sysinfo.h"

struct agent_config_values;

// The item tables of `values`: its item settings, its user parameters, then
// its aliases (so that an alias may name a user parameter). -1 with the
// message of the first bad definition.
int build_item_tables(const agent_config_values& values, item_tables* tables, std::string* error);

// -1 with the message when an alias of `tables` has the name of one in the
// process-wide list (a PerfCounter line's).
int check_alias_names(const item_tables& tables, std::string* error);

// Builds and publishes the tables of the loaded configuration; the first bad
// definition ends the process.
void load_user_items();

// The PerfCounter values, each a named entry of the counter registry (which
// must be open: init_perf_collector); the first bad one ends the process with
// exit code 1.
void read_perf_counter_settings(const std::vector<std::string>& values);
