#include "kvrbase/common.h"

#include <gtest/gtest.h>

#include <string>

// A trace names a code by the constant's own identifier; every code of the
// shared set has a name of its own, and any other value is "unknown".
TEST(Common, ResultCodeNames) {
#define KVR_NAMED(code) {code, #code}
    const struct {
        int code;
        const char* identifier;
    } codes[] = {KVR_NAMED(SUCCEED),       KVR_NAMED(FAIL),         KVR_NAMED(NOTSUPPORTED),
                 KVR_NAMED(NETWORK_ERROR), KVR_NAMED(TIMEOUT_ERROR), KVR_NAMED(AGENT_ERROR),
                 KVR_NAMED(GATEWAY_ERROR), KVR_NAMED(CONFIG_ERROR)};
#undef KVR_NAMED
    for (const auto& c : codes) EXPECT_STREQ(c.identifier, result_code_name(c.code)) << c.code;
    for (int code = -1000; code <= 1000; ++code) {
        bool known = false;
        for (const auto& c : codes) known = known || c.code == code;
        if (!known) {
            EXPECT_STREQ("unknown", result_code_name(code)) << code;
        }
    }
}
