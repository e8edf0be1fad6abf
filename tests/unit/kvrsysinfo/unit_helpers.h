// Calling an item handler on a key text, as the registry would.
#pragma once

#include <string>

#include "kvrsysinfo/item_key.h"
#include "kvrsysinfo/item_result.h"
#include "kvrsysinfo/sysinfo.h"

inline int run_handler(item_handler handler, const char* key, item_result& result) {
    item_request request;
    if (parse_item_request(key, &request) != 0) return -1;
    return handler(request, result);
}

inline std::string message_of(const item_result& result) {
    const std::string* m = get_result_message(result);
    return m == nullptr ? std::string("(no message)") : *m;
}
