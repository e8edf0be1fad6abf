// Windows functions that older systems lack, looked up once at start-up
// (Windows target only). A slot stays null when its module is not loaded or
// the symbol is missing; callers test it and take their fallback.
#pragma once

#include <windows.h>
#include <psapi.h>

struct optional_functions {
    DWORD(WINAPI* get_gui_resources)(HANDLE process, DWORD flags) = nullptr;                      // USER32.DLL
    BOOL(WINAPI* get_process_io_counters)(HANDLE process, PIO_COUNTERS counters) = nullptr;       // KERNEL32.DLL
    BOOL(WINAPI* global_memory_status_ex)(LPMEMORYSTATUSEX status) = nullptr;                    // KERNEL32.DLL
    BOOL(WINAPI* get_file_information_by_handle_ex)(HANDLE file, FILE_INFO_BY_HANDLE_CLASS info_class,
                                                    LPVOID buffer, DWORD size) = nullptr;         // KERNEL32.DLL
    BOOL(WINAPI* get_performance_info)(PPERFORMANCE_INFORMATION info, DWORD size) = nullptr;     // KERNEL32.DLL (K32), else PSAPI.DLL
};

// The slots; written only by resolve_optional_functions.
const optional_functions& optional_system_functions();

// Fills every slot from modules that are already loaded (none is loaded for
// this); GetPerformanceInfo is K32GetPerformanceInfo of KERNEL32 where that
// exists, PSAPI.DLL's otherwise. Logs at debug level "unable to get handle to %s" for a missing
// module and "unable to resolve symbol '%s'" for a missing name. Called once by
// the main thread before any worker starts.
void resolve_optional_functions();

// GetProcAddress, logging "unable to resolve symbol '%s'" when the name is not found.
FARPROC resolve_optional_symbol(HMODULE module, const char* name);
