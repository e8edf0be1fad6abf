// The log's Windows side: local clock, files by UTF-16 path and the event
// source of the system type.
// The named mutex "KVR_MUTEX_LOG" already spans processes, so the file lock
// calls have nothing left to do here.
#include <windows.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "kvrcommon/str.h"
#include "kvrcommon/wide.h"
#include "kvrlog/event_log_api.h"
#include "kvrlog/log.h"
#include "kvrlog/log_platform.h"
#include "threads/mutex.h"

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

int log_file_lock(const char*) { return -1; }
int log_file_relock(int token, const char*) { return token; }
void log_file_unlock(int) {}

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

