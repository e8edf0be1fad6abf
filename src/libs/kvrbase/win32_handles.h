// Owners of the Windows handles that have their own closer (Windows target
// only): service manager handles, PDH queries, classic event log handles and
// registry keys.
// Users link advapi32 or pdh as the closer needs. The handles of wevtapi.dll,
// which is loaded on first use, get traits that call its loaded EvtClose.
#pragma once

#include <windows.h>
#include <winsvc.h>
#include <pdh.h>

#include "kvrbase/unique_handle.h"

struct service_handle_traits {
    using type = SC_HANDLE;
    static SC_HANDLE invalid() { return nullptr; }
    static void close(SC_HANDLE handle) { CloseServiceHandle(handle); }
};
using unique_service_handle = unique_handle<service_handle_traits>;

struct pdh_query_traits {
    using type = PDH_HQUERY;
    static PDH_HQUERY invalid() { return nullptr; }
    static void close(PDH_HQUERY query) { PdhCloseQuery(query); }
};
using unique_pdh_query = unique_handle<pdh_query_traits>;

// OpenEventLogW
struct event_log_traits {
    using type = HANDLE;
    static HANDLE invalid() { return nullptr; }
    static void close(HANDLE handle) { CloseEventLog(handle); }
};
using unique_event_log = unique_handle<event_log_traits>;

// RegOpenKeyExW, RegCreateKeyExW
struct registry_key_traits {
    using type = HKEY;
    static HKEY invalid() { return nullptr; }
    static void close(HKEY key) { RegCloseKey(key); }
};
using unique_registry_key = unique_handle<registry_key_traits>;

