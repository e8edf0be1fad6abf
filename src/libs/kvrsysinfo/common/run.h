// Items that run command lines: user parameters and system.run.
#pragma once

#include "kvrsysinfo/sysinfo.h"

// Runs the command and puts its output, trailing blanks and line ends removed,
// into the result as text.
int execute_command_text(const char* command, item_result& result);

int user_parameter(const item_request& request, item_result& result);
int system_run(const item_request& request, item_result& result);

// Adds a UserParameter key ("name" or "name[*]") with its command line to
// `into`; -1 with "syntax error" or "key \"%s\" already exists" (a built-in
// item or one in `into`).
int add_user_parameter(std::vector<metric>& into, const std::string& key, const std::string& command,
                       std::string* error);
// The same into the process-wide registry.
int add_user_parameter(const std::string& key, const std::string& command, std::string* error);
