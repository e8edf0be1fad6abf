// Processes on Windows: a Toolhelp snapshot, each process opened with the
// access right its Windows version grants, the owner from its token.
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <vector>

#include "kvrbase/unique_handle.h"
#include "kvrbase/wide.h"
#include "kvrsysinfo/common/proc.h"
#include "kvrsysinfo/win32/os_version.h"
#include "threads/optional_functions.h"

namespace {

DWORD open_access() {
    const OSVERSIONINFOEXW* v = read_os_version();
    return (v != nullptr && v->dwMajorVersion < 6) ? PROCESS_QUERY_INFORMATION : PROCESS_QUERY_LIMITED_INFORMATION;
}

// The snapshot gives every name with the process: `names` changes nothing.
int for_each_process(bool /*names*/, const std::function<bool(const std::string&, process_id)>& visit,
                     std::string* error) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        *error = "Cannot obtain system information.";
        return -1;
    }
    unique_file_handle snapshot_owner(snapshot);
    if (read_os_version() == nullptr) {
        *error = "Cannot retrieve system version.";
        return -1;
    }
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    if (!Process32FirstW(snapshot, &entry)) {
        *error = "Cannot obtain system information.";
        return -1;
    }
    char name[256];
    do {
        wide_to_utf8_buffer(entry.szExeFile, name, sizeof(name));
        if (!visit(name, entry.th32ProcessID)) break;
    } while (Process32NextW(snapshot, &entry));
    return 0;
}

int read_owner(process_id id, std::string* owner) {
    HANDLE process = OpenProcess(open_access(), FALSE, static_cast<DWORD>(id));
    if (process == nullptr) return -1;
    unique_win_handle process_owner(process);
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return -1;
    unique_win_handle token_owner(token);
    DWORD size = 0;
    if (!GetTokenInformation(token, TokenUser, nullptr, 0, &size) && GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return -1;
    std::vector<BYTE> buffer(size);
    if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return -1;
    auto* user = reinterpret_cast<TOKEN_USER*>(buffer.data());
    wchar_t account[256], domain[256];
    DWORD account_size = 256, domain_size = 256;
    SID_NAME_USE use;
    if (!LookupAccountSidW(nullptr, user->User.Sid, account, &account_size, domain, &domain_size, &use)) return -1;
    char name[256];
    wide_to_utf8_buffer(account, name, sizeof(name));
    *owner = name;
    return 0;
}

// 100-ns units to whole milliseconds.
double milliseconds(const FILETIME& t) {
    ULARGE_INTEGER v;
    v.LowPart = t.dwLowDateTime;
    v.HighPart = t.dwHighDateTime;
    return static_cast<double>(v.QuadPart / 10000);
}

// GetProcessMemoryInfo is documented to need PROCESS_VM_READ as well; a
// protected process refuses that right, and is then opened with the limited
// one, which the call accepts on the systems that have it.
HANDLE open_process(process_id id, proc_attribute attribute) {
    const bool memory = attribute == PROC_VMSIZE || attribute == PROC_WKSET || attribute == PROC_PF;
    if (memory) {
        if (HANDLE process = OpenProcess(open_access() | PROCESS_VM_READ, FALSE, static_cast<DWORD>(id)))
            return process;
    }
    return OpenProcess(open_access(), FALSE, static_cast<DWORD>(id));
}

int read_attribute(process_id id, proc_attribute attribute, double* value) {
    HANDLE process = open_process(id, attribute);
    if (process == nullptr) return 1;
    unique_win_handle process_owner(process);
    const optional_functions& optional = optional_system_functions();
    switch (attribute) {
        case PROC_VMSIZE:
        case PROC_WKSET:
        case PROC_PF: {
            PROCESS_MEMORY_COUNTERS counters = {};
            // A failed call would give zeros that look like a real figure.
            if (!GetProcessMemoryInfo(process, &counters, sizeof(counters))) return -1;
            *value = attribute == PROC_VMSIZE  ? static_cast<double>(counters.PagefileUsage) / 1024.0
                     : attribute == PROC_WKSET ? static_cast<double>(counters.WorkingSetSize) / 1024.0
                                               : static_cast<double>(counters.PageFaultCount);
            return 0;
        }
        case PROC_KTIME:
        case PROC_UTIME: {
            FILETIME created, exited, kernel, user;
            if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return -1;
            *value = milliseconds(attribute == PROC_KTIME ? kernel : user);
            return 0;
        }
        case PROC_GDIOBJ:
        case PROC_USEROBJ:
            if (optional.get_gui_resources == nullptr) return -1;
            *value = static_cast<double>(
                optional.get_gui_resources(process, attribute == PROC_GDIOBJ ? GR_GDIOBJECTS : GR_USEROBJECTS));
            return 0;
        default: {
            IO_COUNTERS io = {};
            if (optional.get_process_io_counters == nullptr || !optional.get_process_io_counters(process, &io))
                return -1;
            ULONGLONG figure = 0;
            switch (attribute) {
                case PROC_IO_READ_B: figure = io.ReadTransferCount; break;
                case PROC_IO_READ_OP: figure = io.ReadOperationCount; break;
                case PROC_IO_WRITE_B: figure = io.WriteTransferCount; break;
                case PROC_IO_WRITE_OP: figure = io.WriteOperationCount; break;
                case PROC_IO_OTHER_B: figure = io.OtherTransferCount; break;
                default: figure = io.OtherOperationCount; break;
            }
            *value = static_cast<double>(figure);
            return 0;
        }
    }
}

}  // namespace

process_platform system_process_platform() { return {for_each_process, read_owner, read_attribute}; }
