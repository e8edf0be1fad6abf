// The process-wide slots of the optional Windows functions and their lookup.
#include "threads/optional_functions.h"

#include "kvrlog/log.h"

namespace {

optional_functions slots;

// FARPROC is a generic function pointer; going through an object pointer keeps
// -Wcast-function-type quiet about the deliberate conversion.
template <typename function>
void store(function* slot, FARPROC address) {
    *slot = reinterpret_cast<function>(reinterpret_cast<void*>(address));
}

HMODULE loaded_module(const wchar_t* wide_name, const char* name) {
    HMODULE module = GetModuleHandleW(wide_name);
    if (module == nullptr) log_write(LOG_LEVEL_DEBUG, "unable to get handle to %s", name);
    return module;
}

}  // namespace

const optional_functions& optional_system_functions() { return slots; }

FARPROC resolve_optional_symbol(HMODULE module, const char* name) {
    FARPROC address = GetProcAddress(module, name);
    if (address == nullptr) log_write(LOG_LEVEL_DEBUG, "unable to resolve symbol '%s'", name);
    return address;
}

void resolve_optional_functions() {
    slots = optional_functions();
    if (HMODULE user32 = loaded_module(L"USER32.DLL", "USER32.DLL"))
        store(&slots.get_gui_resources, resolve_optional_symbol(user32, "GetGuiResources"));
    if (HMODULE kernel32 = loaded_module(L"KERNEL32.DLL", "KERNEL32.DLL")) {
        store(&slots.get_process_io_counters, resolve_optional_symbol(kernel32, "GetProcessIoCounters"));
        store(&slots.global_memory_status_ex, resolve_optional_symbol(kernel32, "GlobalMemoryStatusEx"));
        store(&slots.get_file_information_by_handle_ex, resolve_optional_symbol(kernel32, "GetFileInformationByHandleEx"));
        // Windows 7 and later export it from KERNEL32 itself; the agent imports
        // nothing from PSAPI.DLL, so that module is rarely loaded.
        if (FARPROC address = GetProcAddress(kernel32, "K32GetPerformanceInfo"))
            store(&slots.get_performance_info, address);
    }
    if (slots.get_performance_info != nullptr) return;
    if (HMODULE psapi = loaded_module(L"PSAPI.DLL", "PSAPI.DLL"))
        store(&slots.get_performance_info, resolve_optional_symbol(psapi, "GetPerformanceInfo"));
}
