// What the log module needs from each platform (log_posix.cpp, log_win32.cpp):
// the local clock, file operations by UTF-8 path, the cross-process part of
// the log lock, and the system log.
#pragma once

#include <cstdio>
#include <string>

struct log_clock_reading {
    int year, month, day, hour, minute, second;
    long millisecond;
};
void read_log_clock(log_clock_reading* reading);

// stdio open that no child process inherits.
FILE* log_file_open(const char* path, const char* mode);
// Appends the text to a file just opened for appending, unbuffered, and
// closes it. A write that fails part way (a full file system) is undone, so
// that the file holds whole lines only: true when the whole text was written.
bool log_file_append_whole(FILE* file, const std::string& text);
// 0, or the C library's error number of the failed rename.
int log_file_rename(const char* from, const char* to);
void log_file_remove(const char* path);

// Exclusion of other processes for one message, taken inside the log mutex
// (which is this process's own): flock on Linux, LockFileEx on Windows.
// log_file_relock is called after the file was renamed away, so that the
// exclusion follows the new file at the path.
int log_file_lock(const char* path);
int log_file_relock(int token, const char* path);
void log_file_unlock(int token);

// The system type: event source (Windows) or syslog (Linux). false, and the
// reason, when the system log is known to be unreachable (Linux: nothing
// listens on its socket), so that the caller can log somewhere else.
bool system_log_open(const std::string& source_name, std::string* reason);
void system_log_write(int level, const std::string& message);
void system_log_close();

