// Prints, as one JSON object, the facts of the host that the agent's Windows
// code rests on and that Wine cannot show: how the performance data helper
// answers the first sample of a rate counter, where GetPerformanceInfo comes
// from, the version values of the registry, and whether process memory can
// be read with the limited access right.
#include <windows.h>
#include <pdh.h>
#include <pdhmsg.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <string>

#include "kvrbase/wide.h"
#include "kvrjson/json.h"

namespace {

std::string hex(unsigned long value) {
    char text[16];
    snprintf(text, sizeof text, "0x%08lX", value);
    return text;
}

void add_text(kvr_json& j, const char* name, const std::string& value) {
    kvr_json_add_string(j, name, value.c_str(), KVR_JSON_TYPE_STRING);
}

void add_bool(kvr_json& j, const char* name, bool value) {
    kvr_json_add_string(j, name, value ? "true" : "false", KVR_JSON_TYPE_INT);
}

using version_fn = const char*(CDECL*)();

version_fn wine_version() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return reinterpret_cast<version_fn>(
        reinterpret_cast<void*>(ntdll != nullptr ? GetProcAddress(ntdll, "wine_get_version") : nullptr));
}

void add_wine(kvr_json& j) {
    version_fn version = wine_version();
    add_bool(j, "wine", version != nullptr);
    if (version != nullptr) add_text(j, "wine_version", version());
}

// The statuses of every step up to the first calculation, as the agent's
// collector meets them when it adds a counter.
void add_first_sample(kvr_json& j, const wchar_t* path) {
    kvr_json_add_object(j, "pdh_first_sample");
    add_text(j, "path", wide_to_utf8(path));
    PDH_HQUERY query = nullptr;
    PDH_HCOUNTER counter = nullptr;
    PDH_STATUS status = PdhOpenQueryW(nullptr, 0, &query);
    add_text(j, "open_query", hex(status));
    if (status == ERROR_SUCCESS) {
        status = PdhAddCounterW(query, path, 0, &counter);
        add_text(j, "add_counter", hex(status));
    }
    if (status == ERROR_SUCCESS) {
        status = PdhCollectQueryData(query);
        add_text(j, "collect", hex(status));
    }
    if (status == ERROR_SUCCESS) {
        PDH_RAW_COUNTER raw{};
        DWORD type = 0;
        status = PdhGetRawCounterValue(counter, &type, &raw);
        add_text(j, "raw_value", hex(status));
        add_text(j, "raw_status", hex(raw.CStatus));
        add_text(j, "counter_type", hex(type));
        PDH_FMT_COUNTERVALUE value{};
        // Wine's calculation reads the previous sample even when none is
        // given: there the newest stands in for it.
        PDH_STATUS calc = PdhCalculateCounterFromRawValue(counter, PDH_FMT_DOUBLE | PDH_FMT_NOCAP100, &raw,
                                                          wine_version() != nullptr ? &raw : nullptr, &value);
        add_text(j, "first_calculation", hex(calc));
        add_text(j, "first_calculation_value_status", hex(value.CStatus));
    }
    if (query != nullptr) PdhCloseQuery(query);
    kvr_json_close(j);
}

void add_performance_info(kvr_json& j) {
    kvr_json_add_object(j, "get_performance_info");
    add_bool(j, "psapi_loaded", GetModuleHandleW(L"PSAPI.DLL") != nullptr);
    HMODULE kernel32 = GetModuleHandleW(L"KERNEL32.DLL");
    HMODULE psapi = GetModuleHandleW(L"PSAPI.DLL");
    const char* where = nullptr;
    if (kernel32 != nullptr && GetProcAddress(kernel32, "K32GetPerformanceInfo") != nullptr)
        where = "KERNEL32.DLL K32GetPerformanceInfo";
    else if (psapi != nullptr && GetProcAddress(psapi, "GetPerformanceInfo") != nullptr)
        where = "PSAPI.DLL GetPerformanceInfo";
    kvr_json_add_string(j, "found_in", where, KVR_JSON_TYPE_STRING);
    kvr_json_close(j);
}

void add_version_values(kvr_json& j) {
    kvr_json_add_object(j, "version_registry");
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0, KEY_QUERY_VALUE,
                      &key) == ERROR_SUCCESS) {
        const wchar_t* names[] = {L"CurrentVersion", L"CurrentBuildNumber", L"CurrentMajorVersionNumber",
                                  L"CurrentMinorVersionNumber", L"UBR", L"ProductName", L"EditionID",
                                  L"InstallationType", L"DisplayVersion"};
        for (const wchar_t* name : names) {
            BYTE data[512];
            DWORD size = sizeof(data) - sizeof(wchar_t), type = 0;
            std::string key_name = wide_to_utf8(name);
            if (RegQueryValueExW(key, name, nullptr, &type, data, &size) != ERROR_SUCCESS) {
                kvr_json_add_string(j, key_name.c_str(), nullptr, KVR_JSON_TYPE_NULL);
            } else if (type == REG_DWORD && size == sizeof(DWORD)) {
                DWORD number = 0;
                memcpy(&number, data, sizeof(number));
                kvr_json_add_uint64(j, key_name.c_str(), number);
            } else if (type == REG_SZ) {
                data[size] = data[size + 1] = 0;
                add_text(j, key_name.c_str(), wide_to_utf8(reinterpret_cast<const wchar_t*>(data)));
            }
        }
        RegCloseKey(key);
    }
    kvr_json_close(j);
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    using rtl_fn = LONG(WINAPI*)(OSVERSIONINFOEXW*);
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    auto rtl_get_version = reinterpret_cast<rtl_fn>(
        reinterpret_cast<void*>(ntdll != nullptr ? GetProcAddress(ntdll, "RtlGetVersion") : nullptr));
    if (rtl_get_version != nullptr && rtl_get_version(&info) == 0) {
        char text[64];
        snprintf(text, sizeof text, "%lu.%lu.%lu product type %u", info.dwMajorVersion, info.dwMinorVersion,
                 info.dwBuildNumber, static_cast<unsigned>(info.wProductType));
        add_text(j, "rtl_get_version", text);
    }
}

// How many processes give their memory counters with each access right.
void add_process_memory(kvr_json& j) {
    kvr_json_add_object(j, "get_process_memory_info");
    uint64_t processes = 0, limited = 0, with_vm_read = 0, limited_only = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot != INVALID_HANDLE_VALUE) {
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof(entry);
        for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
            ++processes;
            auto readable = [&](DWORD access) {
                HANDLE process = OpenProcess(access, FALSE, entry.th32ProcessID);
                if (process == nullptr) return false;
                PROCESS_MEMORY_COUNTERS counters{};
                bool ok = GetProcessMemoryInfo(process, &counters, sizeof(counters)) != 0;
                CloseHandle(process);
                return ok;
            };
            bool a = readable(PROCESS_QUERY_LIMITED_INFORMATION);
            bool b = readable(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ);
            limited += a;
            with_vm_read += b;
            limited_only += a && !b;
        }
        CloseHandle(snapshot);
    }
    kvr_json_add_uint64(j, "processes", processes);
    kvr_json_add_uint64(j, "limited_right", limited);
    kvr_json_add_uint64(j, "with_vm_read", with_vm_read);
    kvr_json_add_uint64(j, "limited_right_only", limited_only);
    kvr_json_close(j);
}

}  // namespace

int main() {
    kvr_json j;
    kvr_json_init(j, KVR_JSON_STATIC_AREA);
    add_wine(j);
    add_first_sample(j, L"\\Processor(_Total)\\% Processor Time");
    add_performance_info(j);
    add_version_values(j);
    add_process_memory(j);
    printf("%s\n", j.buffer.c_str());
    kvr_json_free(j);
    return 0;
}
