#include "kvrsysinfo/sysinfo.h"

#include <gtest/gtest.h>

#include "kvrsysinfo/item_settings.h"
#include "kvrcommon/alias.h"

namespace {

int echo_first_param(const item_request& request, item_result& result) {
    const char* p = get_request_param(request, 0);
    set_result_string(result, p == nullptr ? "(none)" : p);
    return ITEM_OK;
}

int fail_silently(const item_request&, item_result&) { return ITEM_FAIL; }

class ProcessItem : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, register_builtin_metrics(nullptr));
        ASSERT_EQ(0, register_metric({"test.echo", METRIC_FLAG_PARAMS, echo_first_param, std::nullopt}, nullptr));
        ASSERT_EQ(0, register_metric({"test.fail", 0, fail_silently, std::nullopt}, nullptr));
        ASSERT_EQ(0, register_metric({"user.plain", METRIC_FLAG_USERPARAM, echo_first_param, "echo plain"}, nullptr));
    }
    void TearDown() override {
        release_metrics();
        alias_list_free();
        { item_settings s = get_item_settings(); s.enable_remote_commands = 0; set_item_settings(std::move(s)); }
    }
};

struct process_case {
    const char* key;
    unsigned flags;
    int rc;
    const char* string;   // expected string value on success
    const char* message;  // expected message on failure, null for none
};

TEST_F(ProcessItem, Dispatch) {
    const process_case cases[] = {
        {"agent.ping[]", 0, NOTSUPPORTED, nullptr, "Item does not allow parameters."},
        {"agent.pingx", 0, NOTSUPPORTED, nullptr, "Unsupported item key."},
        {"agent ping", 0, NOTSUPPORTED, nullptr, "Invalid item key format."},
        {"system.run[echo test]", 0, NOTSUPPORTED, nullptr, "Remote commands are not enabled."},
        {"system.run[echo test]", PROCESS_FLAG_LOCAL, SUCCEED, "test", nullptr},
        {"log[x]", 0, NOTSUPPORTED, nullptr, "Accessible only as active check."},
        {"test.echo[a b,c]", 0, SUCCEED, "a b", nullptr},
        {"test.echo", 0, SUCCEED, "(none)", nullptr},
        {"test.fail", 0, NOTSUPPORTED, nullptr, nullptr},
        {"user.plain", 0, SUCCEED, "echo plain", nullptr},
        {"user.plain[x]", 0, NOTSUPPORTED, nullptr, "Item does not allow parameters."},
        {"agent.hostname", 0, NOTSUPPORTED, nullptr,
         "Hostname parameter is not supported in the kelvor_agent configuration file."},
    };
    for (const process_case& c : cases) {
        SCOPED_TRACE(c.key);
        item_result result;
        EXPECT_EQ(c.rc, process_item(c.key, c.flags, result));
        if (c.string != nullptr) {
            ASSERT_NE(nullptr, get_result_string(result));
            EXPECT_EQ(c.string, result.value_string);
        }
        const std::string* message = get_result_message(result);
        if (c.message != nullptr) {
            ASSERT_NE(nullptr, message);
            EXPECT_EQ(c.message, *message);
        } else {
            EXPECT_EQ(nullptr, message);
        }
    }
}

TEST_F(ProcessItem, RemoteCommandsWhenEnabled) {
    { item_settings s = get_item_settings(); s.enable_remote_commands = 1; set_item_settings(std::move(s)); }
    item_result result;
    EXPECT_EQ(SUCCEED, process_item("system.run[echo x]", 0, result));
}

TEST_F(ProcessItem, AliasReplacesOnlyTheWholeKey) {
    std::string error;
    ASSERT_EQ(0, add_alias("ping.alias", "test.echo[target]", &error));
    ASSERT_EQ(0, add_alias("x[1]", "agent.ping", &error));
    // A second definition of a name is refused with its text and changes nothing.
    EXPECT_EQ(-1, add_alias("x[1]", "agent.version", &error));
    EXPECT_EQ("failed to add Alias \"x[1]\": duplicate name", error);
    item_result result;
    ASSERT_EQ(SUCCEED, process_item("ping.alias", 0, result));
    EXPECT_EQ("target", result.value_string);
    EXPECT_EQ(NOTSUPPORTED, process_item("ping.alias[]", 0, result));
    EXPECT_EQ("Unsupported item key.", result.message);
    ASSERT_EQ(SUCCEED, process_item("x[1]", 0, result));
    EXPECT_EQ(1u, result.value_uint64);
    EXPECT_EQ(NOTSUPPORTED, process_item("x[2]", 0, result));
    ASSERT_EQ(2u, alias_list().size());
    EXPECT_EQ("x[1]", alias_list().front().name);  // the newest comes first
}

TEST_F(ProcessItem, AgentItems) {
    item_result result;
    ASSERT_EQ(SUCCEED, process_item("agent.ping", 0, result));
    EXPECT_EQ(RESULT_UINT64, result.types);
    EXPECT_EQ(1u, result.value_uint64);

    { item_settings s = get_item_settings(); s.hostname = "web-01"; set_item_settings(std::move(s)); }
    ASSERT_EQ(SUCCEED, process_item("agent.hostname", 0, result));
    EXPECT_EQ("web-01", result.value_string);
    set_item_settings(item_settings{});

    ASSERT_EQ(SUCCEED, process_item("agent.version", 0, result));
    EXPECT_FALSE(result.value_string.empty());
}

TEST_F(ProcessItem, DuplicateKeyIsRefused) {
    std::string error;
    EXPECT_EQ(-1, register_metric({"agent.ping", 0, echo_first_param, std::nullopt}, &error));
    EXPECT_EQ("key \"agent.ping\" already exists", error);
}

}  // namespace
