// system.uptime from /proc/uptime, truncated to whole seconds.
#include "kvrsysinfo/common/host_items.h"
#include "kvrsysinfo/linux/proc_text.h"

int system_uptime(const item_request&, item_result& result) {
    std::string text;
    uint64_t seconds = 0;
    if (read_proc_text("/proc/uptime", &text) != 0 || parse_proc_uptime(text, &seconds) != 0) {
        set_result_message(result, "Cannot obtain system information.");
        return ITEM_FAIL;
    }
    set_result_uint64(result, seconds);
    return ITEM_OK;
}
