// system.swap.size from /proc/meminfo's SwapTotal and SwapFree, the sums over
// every swap area of /proc/swaps.
#include "kvrsysinfo/common/host_items.h"
#include "kvrsysinfo/linux/proc_text.h"

int system_swap_size(const item_request& request, item_result& result) {
    if (check_swap_params(request, result) != ITEM_OK) return ITEM_FAIL;
    std::string text;
    swap_figures figures;
    if (read_proc_text("/proc/meminfo", &text) != 0 || meminfo_value(text, "SwapTotal", &figures.total) != 0 ||
        meminfo_value(text, "SwapFree", &figures.free) != 0) {
        set_result_message(result, "Cannot obtain system information.");
        return ITEM_FAIL;
    }
    return swap_size_value(get_request_param(request, 1), figures, result);
}
