#include "kvrsysinfo/perf_items.h"

namespace {

// Written once by the main thread before any item runs.
item_handler perf_counter_handler = nullptr;
item_handler user_perf_counter_handler = nullptr;

int forward(item_handler handler, const item_request& request, item_result& result) {
    if (handler) return handler(request, result);
    set_result_message(result, "Performance collector is not started.");
    return ITEM_FAIL;
}

}  // namespace

void set_perf_counter_handlers(item_handler perf_counter, item_handler user_perf_counter) {
    perf_counter_handler = perf_counter;
    user_perf_counter_handler = user_perf_counter;
}

int perf_counter_item(const item_request& request, item_result& result) {
    return forward(perf_counter_handler, request, result);
}

int user_perf_counter_item(const item_request& request, item_result& result) {
    return forward(user_perf_counter_handler, request, result);
}
