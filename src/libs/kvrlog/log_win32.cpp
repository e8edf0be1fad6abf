// The log's Windows side: local clock, files by UTF-16 path, the lock that
// orders the writes of several processes to one file, and the event source of
// the system type.
#include <windows.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "kvrbase/str.h"
#include "kvrbase/wide.h"
#include "kvrlog/event_log_api.h"
#include "kvrlog/log.h"
#include "kvrlog/log_platform.h"
#include "kvrmutex/mutex.h"

void read_log_clock(log_clock_reading* reading) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    reading->year = now.wYear;
    reading->month = now.wMonth;
    reading->day = now.wDay;
    reading->hour = now.wHour;
    reading->minute = now.wMinute;
    reading->second = now.wSecond;
    reading->millisecond = now.wMilliseconds;
}

FILE* log_file_open(const char* path, const char* mode) {
    // "N": not inherited by the commands the agent starts. The run time opens
    // files shared for reading and writing, so other agents can append too.
    std::wstring wide_mode = utf8_to_wide(mode) + L"N";
    return _wfopen(utf8_to_wide(path).c_str(), wide_mode.c_str());
}

bool log_file_append_whole(FILE* file, const std::string& text) {
    int fd = _fileno(file);
    // Nothing else writes the file meanwhile: the caller holds the log mutex.
    // The descriptor is in text mode, so the run time writes CR LF line ends.
    __int64 start = _lseeki64(fd, 0, SEEK_END);
    size_t done = 0;
    while (done < text.size()) {
        size_t piece = std::min<size_t>(text.size() - done, 1 << 20);
        int n = _write(fd, text.data() + done, static_cast<unsigned>(piece));
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    bool whole = done == text.size();
    if (!whole && start >= 0) _chsize_s(fd, start);
    fclose(file);
    return whole;
}

int log_file_rename(const char* from, const char* to) {
    return _wrename(utf8_to_wide(from).c_str(), utf8_to_wide(to).c_str()) == 0 ? 0 : errno;
}

void log_file_remove(const char* path) { _wremove(utf8_to_wide(path).c_str()); }

namespace {

// A byte range far past any real end of file: locking it excludes the other
// writers without blocking anybody's reads or writes of the text itself.
constexpr DWORD lock_offset_high = 0x7fffffff;

bool same_file(HANDLE handle, const char* path) {
    BY_HANDLE_FILE_INFORMATION by_handle;
    if (GetFileInformationByHandle(handle, &by_handle) == 0) return false;
    HANDLE at_path = CreateFileW(utf8_to_wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
    if (at_path == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION by_path;
    bool same = GetFileInformationByHandle(at_path, &by_path) != 0 &&
                by_handle.dwVolumeSerialNumber == by_path.dwVolumeSerialNumber &&
                by_handle.nFileIndexHigh == by_path.nFileIndexHigh && by_handle.nFileIndexLow == by_path.nFileIndexLow;
    CloseHandle(at_path);
    return same;
}

HANDLE open_and_lock(const char* path) {
    // Shared for deletion too, so that another agent's rotation can rename the
    // file while this one holds its lock.
    HANDLE handle = CreateFileW(utf8_to_wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    OVERLAPPED at{};
    at.OffsetHigh = lock_offset_high;
    if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at) == 0) {
        CloseHandle(handle);
        return nullptr;
    }
    return handle;
}

}  // namespace

// As on Linux: another process may rotate the file while this one waits for
// the lock, so the lock is taken again on the file now at the path, a bounded
// number of times. The token is a C run-time descriptor that owns the handle.
int log_file_lock(const char* path) {
    constexpr int attempts = 100;
    HANDLE handle = nullptr;
    for (int i = 0; i < attempts; ++i) {
        handle = open_and_lock(path);
        if (handle == nullptr) return -1;
        if (same_file(handle, path) || i + 1 == attempts) break;
        CloseHandle(handle);  // closing the handle releases its lock
        handle = nullptr;
    }
    int token = _open_osfhandle(reinterpret_cast<intptr_t>(handle), 0);
    if (token < 0) CloseHandle(handle);
    return token;
}

int log_file_relock(int token, const char* path) {
    // Take the new file before letting go of the old one, so that no writer
    // that waited on the old file slips in between.
    int fresh = log_file_lock(path);
    log_file_unlock(token);
    return fresh;
}

void log_file_unlock(int token) {
    if (token >= 0) _close(token);  // closes the handle, which releases the lock
}

// ---- event log

namespace {

HANDLE event_source = nullptr;

WORD event_type(int level) {
    switch (level) {
        case LOG_LEVEL_CRIT:
        case LOG_LEVEL_ERR: return EVENTLOG_ERROR_TYPE;
        case LOG_LEVEL_WARNING: return EVENTLOG_WARNING_TYPE;
        default: return EVENTLOG_INFORMATION_TYPE;
    }
}

// Event identifier 1 of the program's message table: "%1 %2\r\n".
constexpr DWORD message_event_id = 1;

}  // namespace

event_log_functions& event_log_api() {
    static event_log_functions functions{RegisterEventSourceW, ReportEventW, DeregisterEventSource};
    return functions;
}

bool system_log_open(const std::string& source_name, std::string* /*reason*/) {
    if (event_source != nullptr) system_log_close();
    // A failed registration is not reported; the reports then go nowhere.
    event_source = event_log_api().register_source(nullptr, utf8_to_wide(source_name).c_str());
    return true;
}

void system_log_write(int level, const std::string& message) {
    wchar_t thread_text[20];
    _snwprintf(thread_text, 20, L"[%li]: ", kvr_thread_id());
    thread_text[19] = L'\0';
    std::wstring wide_message = utf8_to_wide(message);
    LPCWSTR strings[2] = {thread_text, wide_message.c_str()};
    event_log_api().report(event_source, event_type(level), 0, message_event_id, nullptr, 2, 0, strings, nullptr);
}

void system_log_close() {
    if (event_source == nullptr) return;
    event_log_api().deregister(event_source);
    event_source = nullptr;
}

