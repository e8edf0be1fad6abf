// The agent's one logging module: level filter, the destinations (log file with
// rotation, system log, standard error), standard-error printing with the
// program name, and the texts of error numbers.
#pragma once

#include <string>
#include <string_view>

#include "kvrbase/common.h"
#include "kvrbase/error_text.h"

constexpr int LOG_LEVEL_EMPTY = 0;
constexpr int LOG_LEVEL_CRIT = 1;
constexpr int LOG_LEVEL_ERR = 2;
constexpr int LOG_LEVEL_WARNING = 3;
constexpr int LOG_LEVEL_DEBUG = 4;
constexpr int LOG_LEVEL_INFORMATION = 127;

constexpr int LOG_TYPE_UNDEFINED = 0;  // standard error, before the log is opened
constexpr int LOG_TYPE_SYSTEM = 1;     // Windows event log / syslog
constexpr int LOG_TYPE_FILE = 2;
constexpr int LOG_TYPE_CONSOLE = 3;    // standard error

// Longest log file path accepted (it is held in a 2048-byte buffer).
constexpr size_t MAX_LOG_FILE_PATH = 2047;

// Name shown in front of standard-error lines; set once by main from argv[0].
void set_program_name(std::string_view argv0);
const std::string& program_name();

// Name of the event source (Windows) or the syslog identity (Linux) that the
// system type writes under; "Kelvor Agent" unless set, cut to 63 bytes. Set
// before log_open.
void set_log_source_name(std::string_view name);
const std::string& log_source_name();

// Sets the threshold, then opens the destination. A file type without a file
// name is the system type; an unknown type keeps the current one. The file
// type rotates once the file is larger than `file_size_mib` mebibytes (0: no
// limit). Returns 0, or -1 with the message for the user in `error` (which
// may be null) when the file type cannot be opened: "too long path for logfile", "unable to create
// mutex for log file" after the mutex's own line, or "unable to open log file
// [%s]: %s". One line per message, separated by "\n".
int log_open(int type, int level, const char* filename, int file_size_mib, std::string* error);
// Releases the event source or the log mutex; the type stays. 0, or -1 with
// "error on mutex destroying: %s" in `error` (which may be null).
int log_close(std::string* error);
int log_type();
// Changes the threshold of an open log; safe in any thread.
void log_set_level(int level);

void log_write(int level, const char* format, ...) KVR_PRINTF(2, 3);
bool log_level_enabled(int level);  // true if a message of that level is written now

// "%s [%li]: " with the program name and thread identifier, the text, "\n".
void print_error(const char* format, ...) KVR_PRINTF(1, 2);

// errno_text, system_error_text and module_error_text live beneath the log,
// in kvrcommon/error_text.h, and are reachable through this header.
