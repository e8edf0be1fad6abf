#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "kelvor_agent/active/active_exchange.h"
#include "kelvor_agent/agent_config.h"
#include "kvrcommon/alias.h"
#include "kvrsysinfo/sysinfo.h"
#include "log_dir_fixture.h"
#include "threads/threads.h"

namespace {

TEST(ActiveMetrics, AddCheckInsertsAndUpdates) {
    active_metric_list list;
    add_check(list, "log[/a]", "log[/a]", 30, 0, 0);
    add_check(list, "agent.ping", "agent.ping", 60, 5, 7);
    ASSERT_EQ(2u, list.metrics.size());
    EXPECT_EQ(1, list.metrics[0].start_at_end);
    EXPECT_EQ(0, list.metrics[1].start_at_end);
    EXPECT_EQ(5u, list.metrics[1].lastlogsize);

    // The agent keeps its own position while the key stays the same.
    active_metric& log = list.metrics[0];
    log.lastlogsize = 1234;
    log.nextcheck = 999;
    log.log.logfiles.push_back({"/a"});
    disable_all_metrics(list);
    add_check(list, "log[/a]", "log[/a]", 30, 0, 0);
    EXPECT_EQ(0, log.state);
    EXPECT_EQ(1234u, log.lastlogsize);
    EXPECT_EQ(999, log.nextcheck);
    EXPECT_EQ(1u, log.log.logfiles.size());

    // A changed interval makes the item due at once, position untouched.
    add_check(list, "log[/a]", "log[/a]", 10, 0, 0);
    EXPECT_EQ(0, log.nextcheck);
    EXPECT_EQ(10, log.refresh);
    EXPECT_EQ(1234u, log.lastlogsize);

    // A changed key (alias) restarts from the server's position.
    log.log.error_count = 2;
    add_check(list, "log[/b]", "log[/a]", 10, 77, 3);
    EXPECT_EQ("log[/b]", log.key);
    EXPECT_EQ(77u, log.lastlogsize);
    EXPECT_EQ(3, log.mtime);
    EXPECT_EQ(0, log.log.error_count);
    EXPECT_TRUE(log.log.logfiles.empty());
    EXPECT_EQ(1, log.start_at_end);
    EXPECT_EQ(2u, list.metrics.size());
}

TEST(ActiveMetrics, MinNextcheck) {
    active_metric_list list;
    EXPECT_EQ(-1, get_min_nextcheck(list));
    add_check(list, "a", "a", 1, 0, 0);
    add_check(list, "b", "b", 1, 0, 0);
    list.metrics[0].nextcheck = 50;
    list.metrics[1].nextcheck = 20;
    EXPECT_EQ(20, get_min_nextcheck(list));
    list.metrics[1].state = 1;
    EXPECT_EQ(50, get_min_nextcheck(list));
    disable_all_metrics(list);
    EXPECT_EQ(-1, get_min_nextcheck(list));
}

TEST(ActiveMetrics, EveryKeyFindsItsOwnRecord) {
    active_metric_list list;
    const int n = 5000;
    auto name = [](int i) { return "key." + std::to_string(i); };
    for (int i = 0; i < n; ++i) ASSERT_EQ(0, add_check(list, "agent.ping", name(i), 1, 0, 0));
    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    for (int i : order) add_check(list, "agent.ping", name(i), 100 + i, 0, 0);
    ASSERT_EQ(static_cast<size_t>(n), list.metrics.size());
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(name(i), list.metrics[i].key_orig);
        EXPECT_EQ(100 + i, list.metrics[i].refresh) << i;
    }
    // A cleared list starts over: no record of before is found again.
    clear_active_metric_list(list);
    add_check(list, "agent.ping", name(n - 1), 5, 0, 0);
    add_check(list, "agent.ping", name(n - 1), 6, 0, 0);
    add_check(list, "agent.ping", name(0), 7, 0, 0);
    ASSERT_EQ(2u, list.metrics.size());
    EXPECT_EQ(6, list.metrics[0].refresh);
    EXPECT_EQ(name(0), list.metrics[1].key_orig);
}

class ActiveList : public ::testing::Test {
protected:
    void SetUp() override {
        ctx.host = "127.0.0.1";
        ctx.port = 10051;
        init_active_metrics(ctx, 0);
    }
    void TearDown() override { alias_list_free(); }
    active_context ctx;
};

TEST_F(ActiveList, ParsesChecksAndExpressions) {
    std::string error;
    ASSERT_EQ(0, add_alias("aliased", "agent.ping", &error));
    const char* answer = R"({"response":"success","data":[
        {"key":"agent.ping","delay":30,"lastlogsize":0,"mtime":0},
        {"key":"aliased","key_orig":"aliased","delay":"60","lastlogsize":"5","mtime":"9"},
        {"key":"no.delay","lastlogsize":0,"mtime":0},
        {"key":"zero.delay","delay":"0","lastlogsize":0,"mtime":0},
        {"key":"text.delay","delay":"soon","lastlogsize":0,"mtime":0},
        {"key":"bad.size","delay":5,"lastlogsize":"-1","mtime":0},
        {"key":"no.mtime","delay":5,"lastlogsize":0},
        {"key":"","delay":5,"lastlogsize":0,"mtime":0}],
      "regexp":[{"name":"errors","expression":"err","expression_type":0,"exp_delimiter":",","case_sensitive":1},
                {"name":"x","expression":"","expression_type":0,"exp_delimiter":",","case_sensitive":1}]})";
    ASSERT_EQ(0, parse_list_of_checks(ctx, answer));
    ASSERT_EQ(3u, ctx.list.metrics.size());
    EXPECT_EQ("agent.ping", ctx.list.metrics[0].key);
    EXPECT_EQ(30, ctx.list.metrics[0].refresh);
    EXPECT_EQ("agent.ping", ctx.list.metrics[1].key);
    EXPECT_EQ("aliased", ctx.list.metrics[1].key_orig);
    EXPECT_EQ(60, ctx.list.metrics[1].refresh);
    EXPECT_EQ(9, ctx.list.metrics[1].mtime);
    EXPECT_EQ("no.mtime", ctx.list.metrics[2].key);
    EXPECT_EQ(0, ctx.list.metrics[2].mtime);
    ASSERT_EQ(1u, ctx.regexps.size());
    EXPECT_EQ("errors", ctx.regexps[0].name);
    EXPECT_EQ(',', ctx.regexps[0].exp_delimiter);
}

TEST_F(ActiveList, FailuresLeaveEveryMetricInactive) {
    ASSERT_EQ(0, parse_list_of_checks(ctx, R"({"response":"success","data":[{"key":"a","delay":1,"lastlogsize":0,"mtime":0}],
        "regexp":[{"name":"n","expression":"e","expression_type":0,"exp_delimiter":"","case_sensitive":0}]})"));
    ASSERT_EQ(1u, ctx.regexps.size());
    EXPECT_EQ('\0', ctx.regexps[0].exp_delimiter);
    const char* failing[] = {
        R"({"response":"failed","info":"host [x] not found"})",
        R"({"response":"failed"})",
        R"({"response":"success"})",
        R"({"data":[]})",
        R"(not json)",
    };
    for (const char* answer : failing) {
        SCOPED_TRACE(answer);
        EXPECT_EQ(-1, parse_list_of_checks(ctx, answer));
        EXPECT_EQ(-1, get_min_nextcheck(ctx.list));
    }
    // A non-object element ends the parse; the elements before it stay.
    EXPECT_EQ(-1, parse_list_of_checks(ctx, R"({"response":"success","data":[{"key":"a","delay":1,"lastlogsize":0,"mtime":0},"x"]})"));
    EXPECT_EQ(0, ctx.list.metrics[0].state);
    // An answer without expressions clears the earlier ones.
    ASSERT_EQ(0, parse_list_of_checks(ctx, R"({"response":"success","data":[]})"));
    EXPECT_TRUE(ctx.regexps.empty());
    EXPECT_EQ(-1, get_min_nextcheck(ctx.list));
}

TEST(ValueBuffer, EvictionRules) {
    value_buffer buffer;
    init_value_buffer(buffer, 3, 0);
    ASSERT_EQ(0, buffer_store(buffer, {.host = "h", .key = "a", .value = "1"}));
    ASSERT_EQ(0, buffer_store(buffer, {.host = "h", .key = "log", .value = "line1", .fields = {5, {}, {}, {}, {}, {}},
                                       .persistent = true}));
    ASSERT_EQ(0, buffer_store(buffer, {.host = "h", .key = "b", .value = "2"}));
    // Half of three is one: a second persistent value is refused while the first is unsent.
    EXPECT_EQ(-1, buffer_store(buffer, {.host = "h", .key = "log", .value = "line2", .persistent = true}));
    auto values = [&] {
        std::vector<std::string> out;
        for (const buffer_element& e : buffer.data) out.push_back(e.value);
        return out;
    };
    // Full: the newest "b" replaces the old one, the others move up.
    ASSERT_EQ(0, buffer_store(buffer, {.host = "h", .key = "b", .value = "4"}));
    EXPECT_EQ((std::vector<std::string>{"1", "line1", "4"}), values());
    // A new key takes the place of the first ordinary value.
    ASSERT_EQ(0, buffer_store(buffer, {.host = "h", .key = "c", .value = "5"}));
    EXPECT_EQ((std::vector<std::string>{"line1", "4", "5"}), values());
    // The log item's own "not supported" report does not evict its log line.
    ASSERT_EQ(0, buffer_store(buffer, {.host = "h", .key = "log", .value = "gone", .state = 1}));
    EXPECT_EQ((std::vector<std::string>{"line1", "5", "gone"}), values());
    EXPECT_EQ(1, buffer.persistent_count);
    EXPECT_EQ(5u, buffer.data.front().lastlogsize);
    EXPECT_EQ(1, buffer.data.front().persistent);
}

// The rules written out plainly, to check the indexed buffer against.
struct model_element {
    std::string key, value;
    bool persistent;
};

int model_store(std::vector<model_element>& model, size_t capacity, const std::string& key, const std::string& value,
                bool persistent) {
    size_t persistent_count = 0;
    for (const model_element& e : model) persistent_count += e.persistent ? 1 : 0;
    if (persistent && persistent_count >= capacity / 2) return -1;
    if (model.size() == capacity) {
        size_t victim = model.size();
        for (size_t i = 0; i < model.size() && !persistent; ++i)
            if (!model[i].persistent && model[i].key == key) {
                victim = i;
                break;
            }
        for (size_t i = 0; i < model.size() && victim == model.size(); ++i)
            if (!model[i].persistent) victim = i;
        model.erase(model.begin() + static_cast<long>(victim));
    }
    model.push_back({key, value, persistent});
    return 0;
}

TEST(ValueBuffer, EvictionMatchesTheRulesOverManyValues) {
    std::mt19937 random(12345);
    for (size_t capacity : {2u, 3u, 7u, 50u}) {
        SCOPED_TRACE(capacity);
        value_buffer buffer;
        init_value_buffer(buffer, static_cast<int>(capacity), 0);
        std::vector<model_element> model;
        const char* keys[] = {"a", "b", "c", "d", "log"};
        for (int i = 0; i < 3000; ++i) {
            std::string key = keys[random() % 5];
            bool persistent = key == "log" && random() % 2 == 0;
            std::string value = std::to_string(i);
            ASSERT_EQ(model_store(model, capacity, key, value, persistent),
                      buffer_store(buffer, {.host = "h", .key = key, .value = value, .persistent = persistent}));
            if (random() % 97 == 0) {
                buffer_clear(buffer, i);
                model.clear();
            }
            ASSERT_EQ(model.size(), buffer.data.size());
            auto it = buffer.data.begin();
            for (const model_element& e : model) {
                ASSERT_EQ(e.value, it->value);
                ASSERT_EQ(e.persistent ? 1 : 0, it->persistent);
                ++it;
            }
        }
    }
}

TEST(ValueBuffer, FailedUploadsBackOffUpToBufferSend) {
    value_buffer buffer;
    init_value_buffer(buffer, 10, 100);
    buffer_store(buffer, {.host = "h", .key = "a", .value = "1"});
    EXPECT_FALSE(buffer_backing_off(buffer, 100));
    buffer.failing_since = 100;
    const struct {
        int now, next_retry;
    } steps[] = {{100, 101}, {101, 103}, {103, 107}, {107, 112}, {112, 117}};
    for (const auto& step : steps) {
        EXPECT_FALSE(buffer_backing_off(buffer, step.now));
        buffer_upload_failed(buffer, step.now, 5);
        EXPECT_EQ(step.next_retry, buffer.next_retry);
        EXPECT_TRUE(buffer_backing_off(buffer, step.next_retry - 1));
    }
    // A successful upload starts the next failure period from one second again.
    buffer_clear(buffer, 120);
    buffer.failing_since = 0;
    EXPECT_FALSE(buffer_backing_off(buffer, 120));
    buffer.failing_since = 121;
    buffer_upload_failed(buffer, 121, 5);
    EXPECT_EQ(122, buffer.next_retry);
}

TEST(ValueBuffer, UploadIsDue) {
    value_buffer buffer;
    init_value_buffer(buffer, 4, 100);
    buffer_store(buffer, {.host = "h", .key = "a", .value = "1"});
    EXPECT_FALSE(buffer_due(buffer, 104, 5));
    EXPECT_TRUE(buffer_due(buffer, 105, 5));
    buffer_store(buffer, {.host = "h", .key = "l", .value = "x", .persistent = true});
    buffer_store(buffer, {.host = "h", .key = "l", .value = "y", .persistent = true});
    EXPECT_TRUE(buffer_due(buffer, 100, 5));  // half persistent
    buffer_clear(buffer, 200);
    EXPECT_EQ(200, buffer.lastsent);
    EXPECT_TRUE(buffer.data.empty());
    EXPECT_EQ(0, buffer.persistent_count);
}

TEST(ValueBuffer, AgentDataDocument) {
    value_buffer buffer;
    init_value_buffer(buffer, 10, 0);
    buffer_store(buffer, {.host = "web", .key = "agent.ping", .value = "1"});
    buffer_store(buffer, {.host = "web", .key = "bad.key", .value = "Unsupported item key.", .state = 1});
    value_fields event;
    event.lastlogsize = 42;
    event.timestamp = 1700000000;
    event.source = "Service \"x\"";
    event.severity = 4;
    event.event_id = 7036;
    buffer_store(buffer,
                 {.host = "web", .key = "eventlog[System]", .value = "line", .fields = event, .persistent = true});
    value_fields log;
    log.lastlogsize = 10;
    log.mtime = 5;
    buffer_store(buffer,
                 {.host = "web", .key = "logrt[/var/log/a.*]", .value = "l", .fields = log, .persistent = true});
    for (buffer_element& e : buffer.data) {
        e.clock = 1000;
        e.ns = 2;
    }
    EXPECT_EQ(
        "{\"request\":\"agent data\",\"data\":["
        "{\"host\":\"web\",\"key\":\"agent.ping\",\"value\":\"1\",\"clock\":1000,\"ns\":2},"
        "{\"host\":\"web\",\"key\":\"bad.key\",\"value\":\"Unsupported item key.\",\"state\":1,\"clock\":1000,\"ns\":2},"
        "{\"host\":\"web\",\"key\":\"eventlog[System]\",\"value\":\"line\",\"lastlogsize\":42,\"timestamp\":1700000000,"
        "\"source\":\"Service \\\"x\\\"\",\"severity\":4,\"eventid\":7036,\"clock\":1000,\"ns\":2},"
        "{\"host\":\"web\",\"key\":\"logrt[/var/log/a.*]\",\"value\":\"l\",\"lastlogsize\":10,\"mtime\":5,\"clock\":1000,"
        "\"ns\":2}],\"clock\":1234,\"ns\":56}",
        build_agent_data(buffer, 1234, 56));
}

TEST(ActiveRequest, PairsInOrderAndOnlyWhenPresent) {
    agent_config_values saved = agent_config();
    agent_config().hostname = "web";
    EXPECT_EQ("{\"request\":\"active checks\",\"host\":\"web\"}", build_active_checks_request());
    agent_config().host_metadata = "linux db";
    agent_config().listen_ip = "10.0.0.1,10.0.0.2";
    agent_config().listen_port = 10055;
    EXPECT_EQ(
        "{\"request\":\"active checks\",\"host\":\"web\",\"host_metadata\":\"linux db\",\"ip\":\"10.0.0.1\","
        "\"port\":10055}",
        build_active_checks_request());
    agent_config() = saved;
}

TEST(ActiveRequest, HostMetadataItem) {
    agent_config_values saved = agent_config();
    ASSERT_EQ(0, register_builtin_metrics(nullptr));
    agent_config().hostname = "web";
    agent_config().host_metadata_item = "agent.ping";
    EXPECT_EQ("{\"request\":\"active checks\",\"host\":\"web\",\"host_metadata\":\"1\"}", build_active_checks_request());
    agent_config().host_metadata_item = "no.such.key";
    EXPECT_EQ("{\"request\":\"active checks\",\"host\":\"web\"}", build_active_checks_request());
    release_metrics();
    agent_config() = saved;
}

TEST(ActiveResponse, CheckResponse) {
    EXPECT_EQ(0, check_response(R"({"response":"success","info":"processed 1"})"));
    EXPECT_EQ(-1, check_response(R"({"response":"failed"})"));
    EXPECT_EQ(-1, check_response(R"({"info":"x"})"));
    EXPECT_EQ(-1, check_response("garbage"));
}

std::string list_of(size_t first, size_t count, int delay = 1) {
    std::string doc = R"({"response":"success","data":[)";
    for (size_t i = first; i < first + count; ++i)
        doc += (i == first ? "" : ",") + std::string(R"({"key":"agent.ping","delay":)") + std::to_string(delay) +
               R"(,"lastlogsize":0,"mtime":0,"key_orig":"k)" + std::to_string(i) + R"("})";
    return doc + "]}";
}

class ActiveListLog : public log_dir_fixture {
protected:
    ActiveListLog() : log_dir_fixture("kvr_active_list_") {}
    void SetUp() override {
        log_dir_fixture::SetUp();
        log_close(nullptr);
        log_open(LOG_TYPE_FILE, LOG_LEVEL_WARNING, path("agent.log").c_str(), 0, nullptr);
        ctx.host = "127.0.0.1";
        ctx.port = 10051;
        init_active_metrics(ctx, 0);
    }
    void TearDown() override {
        kvr_clear_stop();
        log_dir_fixture::TearDown();
    }
    std::string log_text() {
        std::ifstream in(path("agent.log"), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    active_context ctx;
};

TEST_F(ActiveListLog, ListBeyondTheLimitKeepsTheFirstRecordsAndSaysSo) {
    ctx.list.limit = 3;
    ASSERT_EQ(0, parse_list_of_checks(ctx, list_of(0, 5).c_str()));
    ASSERT_EQ(3u, ctx.list.metrics.size());
    EXPECT_EQ("k2", ctx.list.metrics[2].key_orig);
    EXPECT_NE(std::string::npos, log_text().find("active checks from [127.0.0.1:10051] beyond the limit of 3 per "
                                                 "server are ignored (2 of this list)"))
        << log_text();
    // Known keys are still updated by a full list; only new ones are left out.
    ASSERT_EQ(0, parse_list_of_checks(ctx, list_of(1, 3, 9).c_str()));
    ASSERT_EQ(3u, ctx.list.metrics.size());
    EXPECT_EQ(1, ctx.list.metrics[0].state);
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(0, ctx.list.metrics[i].state);
        EXPECT_EQ(9, ctx.list.metrics[i].refresh);
    }
    EXPECT_NE(std::string::npos, log_text().find("(2 of this list)"));
    EXPECT_NE(std::string::npos, log_text().find("(1 of this list)"));
}

TEST_F(ActiveListLog, StopRequestEndsTheParse) {
    const std::string doc = list_of(0, 5000);
    kvr_request_stop();
    EXPECT_EQ(-1, parse_list_of_checks(ctx, doc.c_str()));
    EXPECT_LT(ctx.list.metrics.size(), 1024u);
    kvr_clear_stop();
    ASSERT_EQ(0, parse_list_of_checks(ctx, doc.c_str()));
    EXPECT_EQ(5000u, ctx.list.metrics.size());
}

}  // namespace
