// System identity on Windows: the version reader shared by the host items,
// system.sw.arch and system.uname.
#include <windows.h>

#include <string>

#include "kvrbase/wide.h"
#include "kvrbase/win32_handles.h"
#include "kvrlog/log.h"
#include "kvrsysinfo/common/identity.h"
#include "kvrsysinfo/win32/os_version.h"

namespace {

// Filled on first use; concurrent first uses store the same figures.
OSVERSIONINFOEXW os_version = {};

// A string value, asked for its size first; false when it cannot be read.
bool read_string_value(HKEY key, const wchar_t* name, std::wstring* value) {
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ) return false;
    std::wstring buffer(size / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size) != ERROR_SUCCESS)
        return false;
    buffer.resize(wcsnlen(buffer.c_str(), size / sizeof(wchar_t)));
    *value = std::move(buffer);
    return true;
}

// A DWORD value; false when it is missing or of another type.
bool read_dword_value(HKEY key, const wchar_t* name, DWORD* value) {
    DWORD type = 0, size = sizeof(*value);
    return RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size) == ERROR_SUCCESS &&
           type == REG_DWORD && size == sizeof(*value);
}

bool open_key(const char* path, HKEY* key) {
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, utf8_to_wide(path).c_str(), 0, KEY_READ, key) == ERROR_SUCCESS) return true;
    log_write(LOG_LEVEL_DEBUG, "failed to open registry key '%s'", path);
    return false;
}

bool read_required(HKEY key, const char* name, std::wstring* value) {
    if (read_string_value(key, utf8_to_wide(name).c_str(), value)) return true;
    log_write(LOG_LEVEL_DEBUG, "failed to read registry value '%s'", name);
    return false;
}

bool fill_os_version(OSVERSIONINFOEXW* v) {
    const char* current = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
    HKEY key;
    if (!open_key(current, &key)) return false;
    unique_registry_key key_owner(key);
    // Windows 10 and later keep "CurrentVersion" at "6.3" and give the real
    // numbers as DWORD values of their own.
    DWORD major = 0, minor = 0;
    if (!read_dword_value(key, L"CurrentMajorVersionNumber", &major) ||
        !read_dword_value(key, L"CurrentMinorVersionNumber", &minor)) {
        std::wstring version;
        if (!read_required(key, "CurrentVersion", &version)) return false;
        major = wcstoul(version.c_str(), nullptr, 10);
        size_t dot = version.find(L'.');
        minor = dot == std::wstring::npos ? 0 : wcstoul(version.c_str() + dot + 1, nullptr, 10);
    }
    if (major < 6 || (major == 6 && minor < 2)) {
        v->dwOSVersionInfoSize = sizeof(*v);
        // Deprecated, but exact below 6.2, where it never reported a
        // compatibility version instead of the real one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        return GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(v)) != 0;
#pragma GCC diagnostic pop
    }
    OSVERSIONINFOEXW r = {};
    r.dwOSVersionInfoSize = sizeof(r);
    std::wstring text;
    if (read_string_value(key, L"CSDVersion", &text)) wcsncpy(r.szCSDVersion, text.c_str(), 127);
    if (!read_required(key, "CurrentBuildNumber", &text)) return false;
    r.dwBuildNumber = wcstoul(text.c_str(), nullptr, 10);
    const char* options = "System\\CurrentControlSet\\Control\\ProductOptions";
    HKEY product;
    if (!open_key(options, &product)) return false;
    unique_registry_key product_owner(product);
    if (!read_required(product, "ProductType", &text)) return false;
    r.wProductType = text == L"WinNT" ? VER_NT_WORKSTATION : VER_NT_SERVER;
    r.dwPlatformId = VER_PLATFORM_WIN32_NT;
    r.dwMajorVersion = major;
    r.dwMinorVersion = minor;
    *v = r;
    return true;
}

WORD processor_architecture() {
    using native_info_fn = void(WINAPI*)(LPSYSTEM_INFO);
    SYSTEM_INFO info = {};
    auto native = reinterpret_cast<native_info_fn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetNativeSystemInfo")));
    if (native != nullptr) native(&info);
    else GetSystemInfo(&info);
    return info.wProcessorArchitecture;
}

}  // namespace

const OSVERSIONINFOEXW* read_os_version() {
    if (os_version.dwMajorVersion != 0) return &os_version;
    OSVERSIONINFOEXW v = {};
    v.dwOSVersionInfoSize = sizeof(v);
    if (!fill_os_version(&v) || v.dwMajorVersion == 0) return nullptr;
    os_version = v;
    return &os_version;
}

int system_sw_arch(const item_request&, item_result& result) {
    const char* word = windows_arch_word(processor_architecture());
    if (word == nullptr) {
        set_result_message(result, "Unknown processor architecture.");
        return ITEM_FAIL;
    }
    set_result_string(result, word);
    return ITEM_OK;
}

int system_uname(const item_request&, item_result& result) {
    windows_identity id;
    wchar_t name[256];
    DWORD size = 256;
    if (GetComputerNameW(name, &size)) id.computer_name = wide_to_utf8(std::wstring_view(name, size));
    const OSVERSIONINFOEXW* v = read_os_version();
    if (v == nullptr) {
        set_result_message(result, "Cannot obtain system information.");
        return ITEM_FAIL;
    }
    id.major = v->dwMajorVersion;
    id.minor = v->dwMinorVersion;
    id.build = v->dwBuildNumber;
    id.platform_id = v->dwPlatformId;
    id.service_pack = wide_to_utf8(v->szCSDVersion);
    id.suite_mask = v->wSuiteMask;
    id.product_type = v->wProductType;
    id.architecture = processor_architecture();
    id.media_center = GetSystemMetrics(SM_MEDIACENTER) != 0;
    id.starter = GetSystemMetrics(SM_STARTER) != 0;
    id.tablet_pc = GetSystemMetrics(SM_TABLETPC) != 0;
    id.server_r2 = GetSystemMetrics(SM_SERVERR2) != 0;
    using product_info_fn = BOOL(WINAPI*)(DWORD, DWORD, DWORD, DWORD, PDWORD);
    auto product_info = reinterpret_cast<product_info_fn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetProductInfo")));
    DWORD type = 0;
    if (product_info != nullptr && product_info(id.major, id.minor, 0, 0, &type)) {
        id.have_product_info = true;
        id.product_info = type;
    }
    set_result_string(result, compose_windows_uname(id));
    return ITEM_OK;
}
