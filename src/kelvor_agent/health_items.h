// The agent's own health as items, answered by the program: the value
// buffers, the worker threads and the time since start.
#pragma once

#include <string>

// The start that agent.uptime counts from; called first thing in main.
void mark_agent_start();

// Registers agent.buffer[], agent.logs, agent.threads and agent.uptime after the built-in
// items: 0, or -1 with the registration's error.
int register_health_items(std::string* error);
