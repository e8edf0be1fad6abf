// Services on Windows: the service control manager.
#include <windows.h>

#include <vector>

#include "kvrcommon/wide.h"
#include "kvrsysinfo/common/services.h"

namespace {

struct service_closer {
    SC_HANDLE handle;
    ~service_closer() {
        if (handle != nullptr) CloseServiceHandle(handle);
    }
};

int query_state(const std::string& name, unsigned* code, std::string* error) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, GENERIC_READ);
    if (manager == nullptr) {
        *error = "Cannot obtain system information.";
        return -1;
    }
    service_closer close_manager{manager};
    std::wstring wide = utf8_to_wide(name);
    SC_HANDLE service = OpenServiceW(manager, wide.c_str(), SERVICE_QUERY_STATUS);
    if (service == nullptr) {
        // Perhaps a display name.
        wchar_t key_name[2048];
        DWORD size = 2048;
        if (GetServiceKeyNameW(manager, wide.c_str(), key_name, &size))
            service = OpenServiceW(manager, key_name, SERVICE_QUERY_STATUS);
    }
    if (service == nullptr) {
        *code = SERVICE_CODE_NOT_FOUND;
        return 0;
    }
    service_closer close_service{service};
    SERVICE_STATUS status;
    *code = QueryServiceStatus(service, &status) ? win32_service_state_code(status.dwCurrentState)
                                                 : SERVICE_CODE_UNKNOWN;
    return 0;
}

// Adds a service when its status (and start type, when asked) can be read.
void add_service(SC_HANDLE manager, const ENUM_SERVICE_STATUS_PROCESSW& listed, bool with_type,
                 std::vector<service_entry>* entries) {
    SC_HANDLE service = OpenServiceW(manager, listed.lpServiceName, SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
    if (service == nullptr) return;
    service_closer close_service{service};
    service_entry entry;
    entry.name = wide_to_utf8(listed.lpServiceName);
    if (with_type) {
        DWORD needed = 0;
        if (!QueryServiceConfigW(service, nullptr, 0, &needed) && GetLastError() != ERROR_INSUFFICIENT_BUFFER) return;
        std::vector<BYTE> buffer(needed);
        auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
        if (!QueryServiceConfigW(service, config, needed, &needed)) return;
        entry.start_type = win32_service_start_type(config->dwStartType);
    }
    SERVICE_STATUS status;
    if (!QueryServiceStatus(service, &status)) return;
    entry.state = win32_service_state_code(status.dwCurrentState);
    entries->push_back(std::move(entry));
}

int enumerate(bool with_type, std::vector<service_entry>* entries, std::string* error) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, GENERIC_READ);
    if (manager == nullptr) {
        *error = "Cannot obtain system information.";
        return -1;
    }
    service_closer close_manager{manager};
    std::vector<BYTE> buffer;
    DWORD needed = 0, count = 0, resume = 0;
    // Bounded: each round either returns entries or ends the loop.
    for (int round = 0; round < 100000; ++round) {
        BOOL ok = EnumServicesStatusExW(manager, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL,
                                        buffer.empty() ? nullptr : buffer.data(), static_cast<DWORD>(buffer.size()),
                                        &needed, &count, &resume, nullptr);
        if (!ok && GetLastError() != ERROR_MORE_DATA) break;
        auto* listed = reinterpret_cast<ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
        for (DWORD i = 0; i < count && !buffer.empty(); ++i) add_service(manager, listed[i], with_type, entries);
        if (ok || needed == 0) break;
        if (buffer.empty()) buffer.resize(needed);
        else if (count == 0) {
            // The next entry does not fit the first size: grow once more, or stop.
            if (needed <= buffer.size()) break;
            buffer.resize(needed);
        }
    }
    return 0;
}

}  // namespace

service_platform system_service_platform() { return {query_state, enumerate}; }
