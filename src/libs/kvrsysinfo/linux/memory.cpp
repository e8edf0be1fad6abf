// vm.memory.size from /proc/meminfo: MemTotal is the total, MemAvailable what
// Windows calls available physical memory, Cached the system cache.
#include <cstring>

#include "kvrsysinfo/common/host_items.h"
#include "kvrsysinfo/linux/proc_text.h"

int vm_memory_size(const item_request& request, item_result& result) {
    if (request.nparam > 1) {
        set_result_message(result, "Too many parameters.");
        return ITEM_FAIL;
    }
    const char* mode = get_request_param(request, 0);
    std::string text;
    memory_figures figures;
    if (read_proc_text("/proc/meminfo", &text) != 0 || meminfo_value(text, "MemTotal", &figures.total) != 0 ||
        meminfo_value(text, "MemAvailable", &figures.available) != 0) {
        set_result_message(result, "Cannot obtain system information.");
        return ITEM_FAIL;
    }
    if (mode != nullptr && std::strcmp(mode, "cached") == 0) {
        uint64_t cached = 0;
        if (meminfo_value(text, "Cached", &cached) != 0) {
            set_result_message(result, "Cannot obtain system information.");
            return ITEM_FAIL;
        }
        set_result_uint64(result, cached);
        return ITEM_OK;
    }
    return memory_size_value(mode, figures, result);
}
