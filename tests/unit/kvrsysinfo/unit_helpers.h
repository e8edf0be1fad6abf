// Calling an item handler on a key text, as the registry would, and checking
// the keys a handler refuses.
#pragma once

#include <gtest/gtest.h>

#include <span>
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

// A key its handler refuses, with the message it must give.
struct refusal {
    item_handler handler;
    const char* key;
    const char* message;
};

// Each key fails with its message as the result's only value.
inline void expect_refusals(std::span<const refusal> refusals) {
    for (const refusal& r : refusals) {
        item_result result;
        EXPECT_EQ(ITEM_FAIL, run_handler(r.handler, r.key, result)) << r.key;
        EXPECT_EQ(RESULT_MESSAGE, result.types) << r.key;
        EXPECT_EQ(r.message, message_of(result)) << r.key;
    }
}
