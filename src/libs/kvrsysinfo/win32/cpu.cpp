// The processor count on Windows.
#include <windows.h>

#include "kvrsysinfo/common/cpu.h"

// Every processor group: GetSystemInfo counts only the group of the calling
// thread, at most 64 logical processors.
int online_cpu_count() {
    using active_count_fn = DWORD(WINAPI*)(WORD group);
    auto active_count = reinterpret_cast<active_count_fn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetActiveProcessorCount")));
    if (active_count != nullptr) {
        if (DWORD count = active_count(ALL_PROCESSOR_GROUPS)) return static_cast<int>(count);
    }
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return static_cast<int>(info.dwNumberOfProcessors);
}
