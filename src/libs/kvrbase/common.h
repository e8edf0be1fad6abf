// Shared return codes and their names, used by every module.
#pragma once

constexpr int SUCCEED = 0;
constexpr int FAIL = -1;
constexpr int NOTSUPPORTED = -2;
constexpr int NETWORK_ERROR = -3;
constexpr int TIMEOUT_ERROR = -4;
constexpr int AGENT_ERROR = -5;
constexpr int GATEWAY_ERROR = -6;
constexpr int CONFIG_ERROR = -7;

// Name of a return code as debug traces print it; "unknown" for any other value.
const char* result_code_name(int code);

#define KVR_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
