// Services on Windows: the service control manager.
#include <windows.h>

#include <vector>

#include "kvrbase/wide.h"
#include "kvrbase/win32_handles.h"
#include "kvrsysinfo/common/services.h"

namespace {

int query_state(const std::string& name, unsigned* code, std::string* error) {
    unique_service_handle manager(OpenSCManagerW(nullptr, nullptr, GENERIC_READ));
    if (!manager) {
        *error = "Cannot obtain system information.";
        return -1;
    }
    std::wstring wide = utf8_to_wide(name);
    unique_service_handle service(OpenServiceW(manager.get(), wide.c_str(), SERVICE_QUERY_STATUS));
    if (!service) {
        // Perhaps a display name.
        wchar_t key_name[2048];
        DWORD size = 2048;
        if (GetServiceKeyNameW(manager.get(), wide.c_str(), key_name, &size))
            service.reset(OpenServiceW(manager.get(), key_name, SERVICE_QUERY_STATUS));
    }
    if (!service) {
        *code = SERVICE_CODE_NOT_FOUND;
        return 0;
    }
    SERVICE_STATUS status;
    *code = QueryServiceStatus(service.get(), &status) ? win32_service_state_code(status.dwCurrentState)
                                                 : SERVICE_CODE_UNKNOWN;
    return 0;
}

// Adds a listed service with the state the listing already holds. Only the
// start type needs the service itself, opened for its configuration alone: a
// service whose DACL refuses that is still listed when the type is not asked.
void add_service(SC_HANDLE manager, const ENUM_SERVICE_STATUS_PROCESSW& listed, bool with_type,
                 std::vector<service_entry>* entries) {
    service_entry entry;
    entry.name = wide_to_utf8(listed.lpServiceName);
    entry.state = win32_service_state_code(listed.ServiceStatusProcess.dwCurrentState);
    if (with_type) {
        unique_service_handle service(OpenServiceW(manager, listed.lpServiceName, SERVICE_QUERY_CONFIG));
        if (!service) return;
        DWORD needed = 0;
        if (!QueryServiceConfigW(service.get(), nullptr, 0, &needed) && GetLastError() != ERROR_INSUFFICIENT_BUFFER)
            return;
        std::vector<BYTE> buffer(needed);
        auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
        if (!QueryServiceConfigW(service.get(), config, needed, &needed)) return;
        entry.start_type = win32_service_start_type(config->dwStartType);
    }
    entries->push_back(std::move(entry));
}

int enumerate(bool with_type, std::vector<service_entry>* entries, std::string* error) {
    unique_service_handle manager(OpenSCManagerW(nullptr, nullptr, GENERIC_READ));
    if (!manager) {
        *error = "Cannot obtain system information.";
        return -1;
    }
    std::vector<BYTE> buffer;
    DWORD needed = 0, count = 0, resume = 0;
    // Bounded: each round either returns entries or ends the loop.
    for (int round = 0; round < 100000; ++round) {
        BOOL ok = EnumServicesStatusExW(manager.get(), SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL,
                                        buffer.empty() ? nullptr : buffer.data(), static_cast<DWORD>(buffer.size()),
                                        &needed, &count, &resume, nullptr);
        if (!ok && GetLastError() != ERROR_MORE_DATA) break;
        auto* listed = reinterpret_cast<ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
        for (DWORD i = 0; i < count && !buffer.empty(); ++i) add_service(manager.get(), listed[i], with_type, entries);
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
