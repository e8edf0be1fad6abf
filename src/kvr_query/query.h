// kvr_query: asks a kelvor_agentd for one item as a server's passive check
// does, in plain text or over TLS, and prints the answer.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

constexpr int QUERY_VALUE = 0;          // the value is on standard output
constexpr int QUERY_NOT_SUPPORTED = 1;  // "KVR_NOTSUPPORTED: <reason>" on standard output
constexpr int QUERY_FAILED = 2;         // the reason on standard error

// The whole program after the platform's entry: arguments in UTF-8, without
// the program name. Writes the answer to `out`.
int query_main(const std::vector<std::string>& args, FILE* out);
