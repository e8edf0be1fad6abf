// The event log calls of the system log type (Windows target), behind a table
// that tests replace: Wine accepts reports but keeps none to read back.
#pragma once

#include <windows.h>

struct event_log_functions {
    HANDLE(WINAPI* register_source)(LPCWSTR server, LPCWSTR source);
    BOOL(WINAPI* report)(HANDLE source, WORD type, WORD category, DWORD event_id, PSID user, WORD string_count,
                         DWORD data_size, LPCWSTR* strings, LPVOID data);
    BOOL(WINAPI* deregister)(HANDLE source);
};

// The table in use; starts with RegisterEventSourceW, ReportEventW and
// DeregisterEventSource.
event_log_functions& event_log_api();
