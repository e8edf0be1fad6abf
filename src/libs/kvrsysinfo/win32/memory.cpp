// vm.memory.size from GlobalMemoryStatusEx (GlobalMemoryStatus on systems
// without it) and, for the system cache, GetPerformanceInfo.
#include <windows.h>
#include <psapi.h>

#include <cstring>

#include "kvrsysinfo/common/host_items.h"
#include "threads/optional_functions.h"

namespace {

memory_figures query_memory() {
    memory_figures figures;
    if (optional_system_functions().global_memory_status_ex != nullptr) {
        MEMORYSTATUSEX status{};
        status.dwLength = sizeof status;  // 64
        optional_system_functions().global_memory_status_ex(&status);
        figures.total = status.ullTotalPhys;
        figures.available = status.ullAvailPhys;
    } else {
        MEMORYSTATUS status{};
        status.dwLength = sizeof status;
        GlobalMemoryStatus(&status);
        figures.total = status.dwTotalPhys;
        figures.available = status.dwAvailPhys;
    }
    return figures;
}

}  // namespace

int vm_memory_size(const item_request& request, item_result& result) {
    if (request.nparam > 1) {
        set_result_message(result, "Too many parameters.");
        return ITEM_FAIL;
    }
    const char* mode = get_request_param(request, 0);
    if (mode != nullptr && std::strcmp(mode, "cached") == 0) {
        const auto get_performance_info = optional_system_functions().get_performance_info;
        PERFORMANCE_INFORMATION info{};
        if (get_performance_info == nullptr || !get_performance_info(&info, sizeof info)) {
            set_result_message(result, "Cannot obtain system information.");
            return ITEM_FAIL;
        }
        set_result_uint64(result, static_cast<uint64_t>(info.SystemCache) * info.PageSize);
        return ITEM_OK;
    }
    return memory_size_value(mode, query_memory(), result);
}
