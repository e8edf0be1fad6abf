#include "kvrlog/log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kvrcommon/str.h"
#include "threads/threads.h"

namespace {

int log_threshold = LOG_LEVEL_WARNING;

std::string& program_name_storage() {
    static std::string name = "kelvor_agentd";
    return name;
}

bool level_passes(int level) {
    return level == LOG_LEVEL_INFORMATION || (level != LOG_LEVEL_EMPTY && level <= log_threshold);
}

// Standard-error messages are cut to what a 65,536-byte buffer holds.
constexpr size_t max_console_message = 65535;

const char* level_prefix(int level) {
    switch (level) {
        case LOG_LEVEL_CRIT: return "ERROR: ";
        case LOG_LEVEL_ERR: return "Error: ";
        case LOG_LEVEL_WARNING: return "Warning: ";
        case LOG_LEVEL_DEBUG: return "DEBUG: ";
        default: return "";
    }
}

void write_stderr_line(const std::string& text) {
    std::string line = format_string("%s [%li]: ", program_name_storage().c_str(), kvr_thread_id());
    line += text;
    line += '\n';
    fwrite(line.data(), 1, line.size(), stderr);
    fflush(stderr);
}

}  // namespace

void set_program_name(std::string_view argv0) {
    size_t slash = argv0.find_last_of("/\\");
    program_name_storage() = std::string(slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1));
}

const std::string& program_name() { return program_name_storage(); }

int log_level_enabled(int level) { return level_passes(level) ? 0 : -1; }

void log_write(int level, const char* format, ...) {
    if (!level_passes(level)) return;
    va_list args;
    va_start(args, format);
    std::string message = format_string_v(format, args);
    va_end(args);
    if (message.size() > max_console_message) message.resize(max_console_message);
    write_stderr_line(level_prefix(level) + message);
}

void print_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string message = format_string_v(format, args);
    va_end(args);
    write_stderr_line(message);
}

const char* errno_text(int error_number) {
    thread_local std::string text;
    text = format_string("[%d] %s", error_number, strerror(error_number));
    return text.c_str();
}
