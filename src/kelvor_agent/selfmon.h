// The kinds of the agent's worker threads and the names its start messages use.
#pragma once

constexpr unsigned char KVR_PROCESS_TYPE_COLLECTOR = 21;
constexpr unsigned char KVR_PROCESS_TYPE_LISTENER = 22;
constexpr unsigned char KVR_PROCESS_TYPE_ACTIVE_CHECKS = 23;

constexpr const char* KVR_PROGRAM_TYPE_NAME = "agent";

// "collector", "listener", "active checks", or "unknown" for any other code.
const char* process_type_name(unsigned char process_type);
