// The command runner: a command line in its own process group (a job object
// on Windows) with its output on a pipe, a time limit, a size limit, and
// everything it started killed at the end.
#pragma once

#include <cstddef>
#include <string>

constexpr size_t MAX_EXECUTE_OUTPUT = 0x7FFFF;  // 524,287 bytes; messages call it 512 KB
constexpr size_t EXECUTE_READ_PIECE = 4095;

// SUCCEED with the collected output, FAIL with a reason in `error` (which may
// stay empty), or TIMEOUT_ERROR with "Timeout while executing a shell script.".
int execute_command(const char* command, std::string* output, std::string* error, int timeout_seconds);

// Starts the command and does not wait for it: SUCCEED or FAIL.
int kvr_execute_nowait(const char* command);

// The end every platform's runner shares: the timeout text, a warning for any
// other reason, and the output handed over only on success. Returns `ret`.
int finish_execute(int ret, std::string& error, std::string& collected, std::string* output);
