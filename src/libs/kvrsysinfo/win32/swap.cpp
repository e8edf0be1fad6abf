// system.swap.size: the part of the page file beyond physical memory, from
// GlobalMemoryStatusEx (GlobalMemoryStatus on systems without it).
#include <windows.h>

#include "kvrsysinfo/common/host_items.h"
#include "threads/optional_functions.h"

int system_swap_size(const item_request& request, item_result& result) {
    if (check_swap_params(request, result) != ITEM_OK) return ITEM_FAIL;
    swap_figures figures;
    if (optional_system_functions().global_memory_status_ex != nullptr) {
        MEMORYSTATUSEX s{};
        s.dwLength = sizeof s;
        optional_system_functions().global_memory_status_ex(&s);
        figures = swap_from_page_file(s.ullTotalPageFile, s.ullTotalPhys, s.ullAvailPageFile, s.ullAvailPhys);
    } else {
        MEMORYSTATUS s{};
        s.dwLength = sizeof s;
        GlobalMemoryStatus(&s);
        figures = swap_from_page_file(s.dwTotalPageFile, s.dwTotalPhys, s.dwAvailPageFile, s.dwAvailPhys);
    }
    return swap_size_value(get_request_param(request, 1), figures, result);
}
