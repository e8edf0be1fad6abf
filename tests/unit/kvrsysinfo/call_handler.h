// Calls one item handler on a whole key, as process_item would once it has
// found the handler: the handler tests need no registry for it.
#pragma once

#include <gtest/gtest.h>

#include "kvrsysinfo/sysinfo.h"

inline item_result call_handler(item_handler handler, const char* key, int* rc) {
    item_request request;
    EXPECT_EQ(0, parse_item_request(key, &request)) << key;
    item_result result;
    *rc = handler(request, result);
    return result;
}
