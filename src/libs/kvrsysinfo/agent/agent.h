// The agent's own items and the handler of the keys only active checks evaluate.
#pragma once

#include "kvrsysinfo/sysinfo.h"

int agent_hostname(const item_request& request, item_result& result);
int agent_ping(const item_request& request, item_result& result);
int agent_version(const item_request& request, item_result& result);
int only_active(const item_request& request, item_result& result);
