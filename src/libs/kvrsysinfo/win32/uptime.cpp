// system.uptime: the System object's "System Up Time" counter (object index
// 2, counter index 674) through perf_counter, newest one-second sample.
#include "kvrsysinfo/common/host_items.h"
#include "kvrsysinfo/perf_items.h"

int system_uptime(const item_request&, item_result& result) {
    item_request counter_request;
    counter_request.key = "perf_counter[\\2\\674]";
    counter_request.nparam = 1;
    counter_request.params.emplace_back("\\2\\674");
    item_result counter;
    const int rc = perf_counter_item(counter_request, counter);
    return uptime_from_counter(rc, counter, result);
}
