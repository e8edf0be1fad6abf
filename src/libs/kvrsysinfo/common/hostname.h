// system.hostname[type]: the computer name ("netbios", the default) or the
// network host name ("host"), each read from the platform by its own file.
#pragma once

#include <string>

#include "kvrsysinfo/sysinfo.h"

int system_hostname(const item_request& request, item_result& result);

// The platform's two names: 0 and the name, or -1 with the item's message
// in `error` (the failure is logged at error level by the reader).
int read_computer_name(std::string* name, std::string* error);
int read_network_host_name(std::string* name, std::string* error);
