#include <windows.h>

#include "kvrsysinfo/common/cpu.h"

int online_cpu_count() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return static_cast<int>(info.dwNumberOfProcessors);
}
