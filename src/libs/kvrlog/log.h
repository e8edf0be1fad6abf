// The agent's one logging module: level filter, destinations, standard-error
// printing with the program name, and error-number texts.
#pragma once

#include <string>
#include <string_view>

#include "kvrcommon/common.h"

constexpr int LOG_LEVEL_EMPTY = 0;
constexpr int LOG_LEVEL_CRIT = 1;
constexpr int LOG_LEVEL_ERR = 2;
constexpr int LOG_LEVEL_WARNING = 3;
constexpr int LOG_LEVEL_DEBUG = 4;
constexpr int LOG_LEVEL_INFORMATION = 127;

// Name shown in front of standard-error lines; set once by main from argv[0].
void set_program_name(std::string_view argv0);
const std::string& program_name();

void log_write(int level, const char* format, ...) KVR_PRINTF(2, 3);
int log_level_enabled(int level);  // 0 if a message of that level is written now

// "%s [%li]: " with the program name and thread identifier, the text, "\n".
void print_error(const char* format, ...) KVR_PRINTF(1, 2);

// "[%d] %s": the C library's error number and its text.
const char* errno_text(int error_number);
