#include "kvrcommon/common.h"

#include <gtest/gtest.h>

#include <string>

TEST(Common, ResultCodeNames) {
    const struct {
        int code;
        const char* name;
    } cases[] = {{SUCCEED, "SUCCEED"},           {FAIL, "FAIL"},
                 {NOTSUPPORTED, "NOTSUPPORTED"}, {NETWORK_ERROR, "NETWORK_ERROR"},
                 {TIMEOUT_ERROR, "TIMEOUT_ERROR"}, {AGENT_ERROR, "AGENT_ERROR"},
                 {GATEWAY_ERROR, "GATEWAY_ERROR"}, {CONFIG_ERROR, "CONFIG_ERROR"},
                 {-8, "unknown"},                 {1, "unknown"}};
    for (const auto& c : cases) EXPECT_STREQ(c.name, result_code_name(c.code)) << c.code;
}
