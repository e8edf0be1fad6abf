// The logging module's portable part: the level filter, the log file with its
// size limit and one old generation, standard error with level prefixes, and
// the error-number texts. The platform files supply the clock, file calls,
// the cross-process lock and the system log.
#include "kvrlog/log.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kvrbase/file.h"
#include "kvrbase/str.h"
#include "kvrbase/utf8.h"
#include "kvrlog/log_platform.h"
#include "kvrmutex/mutex.h"

namespace {

// Module state: written by log_open before other threads start, read without a
// lock; only the threshold changes later (a reload), so it is atomic.
std::atomic<int> log_threshold{LOG_LEVEL_WARNING};
int current_type = LOG_TYPE_UNDEFINED;
std::string log_path;
int log_size_limit_mib = 1;
kvr_mutex log_mutex;

std::string& program_name_storage() {
    static std::string name = "kelvor_agentd";
    return name;
}

std::string& source_name_storage() {
    static std::string name = "Kelvor Agent";
    return name;
}

bool level_passes(int level) {
    return level == LOG_LEVEL_INFORMATION || (level != LOG_LEVEL_EMPTY && level <= log_threshold.load(std::memory_order_relaxed));
}

// Standard error and the system log take what a 65,536-byte buffer holds.
constexpr size_t max_buffered_message = 65535;
constexpr uint64_t mebibyte = 1048576;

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

std::string line_prefix() {
    log_clock_reading now;
    read_log_clock(&now);
    return format_string("%6li:%.4d%.2d%.2d:%.2d%.2d%.2d.%03ld ", kvr_thread_id(), now.year, now.month, now.day,
                         now.hour, now.minute, now.second, now.millisecond);
}

void write_all(FILE* file, const std::string& text) { log_file_append_whole(file, text); }

// Holds the cross-process part of the lock for one message.
class file_lock_scope {
public:
    explicit file_lock_scope(const char* path) : token_(log_file_lock(path)) {}
    ~file_lock_scope() { log_file_unlock(token_); }
    void follow_renamed(const char* path) { token_ = log_file_relock(token_, path); }
    file_lock_scope(const file_lock_scope&) = delete;
    file_lock_scope& operator=(const file_lock_scope&) = delete;

private:
    int token_;
};

// Rotation happens before the message, so the file exceeds the limit by at
// most one message; only one old generation is kept.
void rotate_if_needed(file_lock_scope& lock) {
    int limit = log_size_limit_mib;
    kvr_stat_t status;
    if (limit == 0 || stat_utf8(log_path.c_str(), &status) != 0) return;
    if (static_cast<uint64_t>(status.st_size) <= static_cast<uint64_t>(limit) * mebibyte) return;

    std::string old_name = log_path + ".old";
    if (old_name.size() > MAX_LOG_FILE_PATH) old_name.resize(MAX_LOG_FILE_PATH);
    log_file_remove(old_name.c_str());
    int error = log_file_rename(log_path.c_str(), old_name.c_str());
    if (error == 0) {
        lock.follow_renamed(log_path.c_str());
        return;
    }
    // The old file is held or cannot be replaced: start the log again in place.
    FILE* file = log_file_open(log_path.c_str(), "w");
    if (file == nullptr) return;
    std::string prefix = line_prefix();
    std::string text = prefix;
    append_format(text, "cannot rename log file \"%s\" to \"%s\": %s\n", log_path.c_str(), old_name.c_str(),
                  errno_text(error));
    text += prefix;
    append_format(text,
                  "Logfile \"%s\" size reached configured limit LogFileSize. Renaming the logfile to \"%s\" and "
                  "starting a new logfile failed. The logfile was truncated and started from beginning.\n",
                  log_path.c_str(), old_name.c_str());
    write_all(file, text);
}

void write_to_file(const std::string& message) {
    KVR_MUTEX_GUARD(guard, &log_mutex);
    file_lock_scope lock(log_path.c_str());
    rotate_if_needed(lock);
    FILE* file = log_file_open(log_path.c_str(), "a+");
    if (file == nullptr) return;
    std::string line = line_prefix();
    line += message;
    line += '\n';
    write_all(file, line);
}

void write_to_stderr(int level, std::string message) {
    if (message.size() > max_buffered_message) message.resize(max_buffered_message);
    KVR_MUTEX_GUARD(guard, &log_mutex);
    write_stderr_line(level_prefix(level) + message);
}

int open_file_type(const char* filename, std::string* error) {
    auto fail = [error](std::string message) {
        if (error != nullptr) *error = std::move(message);
        return -1;
    };
    if (strlen(filename) > MAX_LOG_FILE_PATH) return fail("too long path for logfile");
    std::string mutex_error;
    if (kvr_mutex_create(&log_mutex, KVR_MUTEX_LOG, &mutex_error) == 0)
        return fail(mutex_error + "\nunable to create mutex for log file");
    FILE* file = log_file_open(filename, "a+");
    if (file == nullptr) {
        int open_error = errno;
        return fail(format_string("unable to open log file [%s]: %s", filename, errno_text(open_error)));
    }
    fclose(file);
    log_path = filename;
    current_type = LOG_TYPE_FILE;
    return 0;
}

}  // namespace

void set_program_name(std::string_view argv0) {
    size_t slash = argv0.find_last_of("/\\");
    program_name_storage() = std::string(slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1));
}

const std::string& program_name() { return program_name_storage(); }

void set_log_source_name(std::string_view name) {
    std::string value(name);
    cut_utf8(value, 63);
    source_name_storage() = value;
}

const std::string& log_source_name() { return source_name_storage(); }

int log_open(int type, int level, const char* filename, int file_size_mib, std::string* error) {
    log_threshold = level;
    log_size_limit_mib = file_size_mib;
    if (type == LOG_TYPE_FILE && (filename == nullptr || *filename == '\0')) type = LOG_TYPE_SYSTEM;
    switch (type) {
        case LOG_TYPE_FILE:
            return open_file_type(filename, error);
        case LOG_TYPE_SYSTEM: {
            current_type = LOG_TYPE_SYSTEM;
            std::string reason;
            if (system_log_open(source_name_storage(), &reason)) break;
            // Every message would be lost (a container, a host without a
            // syslog daemon): standard error instead, and say so once.
            current_type = LOG_TYPE_CONSOLE;
            write_to_stderr(LOG_LEVEL_INFORMATION,
                            "the system log cannot be reached (" + reason + "): logging to standard error");
            break;
        }
        case LOG_TYPE_CONSOLE:
            current_type = LOG_TYPE_CONSOLE;
            break;
        default:
            break;
    }
    return 0;
}

int log_close(std::string* error) {
    if (current_type == LOG_TYPE_SYSTEM) system_log_close();
    if (current_type == LOG_TYPE_FILE && kvr_mutex_destroy(&log_mutex, error) == 0) return -1;
    return 0;
}

int log_type() { return current_type; }

void log_set_level(int level) { log_threshold.store(level, std::memory_order_relaxed); }

bool log_level_enabled(int level) { return level_passes(level); }

void log_write(int level, const char* format, ...) {
    if (!level_passes(level)) return;
    va_list args;
    va_start(args, format);
    std::string message = format_string_v(format, args);
    va_end(args);
    switch (current_type) {
        case LOG_TYPE_FILE:
            write_to_file(message);  // whole, however long
            break;
        case LOG_TYPE_SYSTEM:
            if (message.size() > max_buffered_message) message.resize(max_buffered_message);
            system_log_write(level, message);
            break;
        default:
            write_to_stderr(level, std::move(message));
            break;
    }
}

void print_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string message = format_string_v(format, args);
    va_end(args);
    write_stderr_line(message);
}
