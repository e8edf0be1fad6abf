// The texts of error numbers that nearly every message carries. They sit below
// the log, so that the log and the mutexes it uses can report with them too.
#pragma once

#include <cstddef>
#include <string>

// The error texts below are at most 1023 bytes, kept per thread and per
// function: valid until the same thread calls the same function again.
inline constexpr size_t MAX_ERROR_TEXT = 1023;

// "[%d] %s": the C library's error number and its text.
const char* errno_text(int error_number);

// Windows: "[0x%08lX] " and the system's text of a Windows error code.
// Linux: "[%d] %s" with an errno value, as errno_text.
const char* system_error_text(unsigned long code);

#ifdef _WIN32
// "[0x%08lX] " and the text of message `code` in the message table of the
// already loaded module `module_name` (PDH status codes).
const char* module_error_text(unsigned long code, const char* module_name);

// The one FormatMessageW call of the agent: the text of message `code` from
// the system (module null) or from the message table of `module` (an HMODULE),
// without inserts, in the user's default language, converted to UTF-8 with
// trailing line ends and blanks removed. False when there is no text; the
// lookup's own error is then in GetLastError.
bool format_system_message(unsigned long code, void* module, std::string* text);
#endif
