// The system log type on Linux: what reaches syslog(3) for each level.
#include <syslog.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvrcommon/str.h"
#include "kvrlog/log.h"
#include "kvrlog/syslog_api.h"
#include "threads/threads.h"

namespace {

struct syslog_record {
    std::vector<std::string> calls;
    std::string identity;
    int option = 0;
    int facility = 0;
    std::vector<std::pair<int, std::string>> messages;
};

syslog_record recorded;

void record_open(const char* identity, int option, int facility) {
    recorded.calls.push_back("open");
    recorded.identity = identity;
    recorded.option = option;
    recorded.facility = facility;
}
void record_write(int priority, const char* text) {
    recorded.calls.push_back("write");
    recorded.messages.emplace_back(priority, text);
}
void record_close() { recorded.calls.push_back("close"); }

class SystemLog : public testing::Test {
protected:
    void SetUp() override {
        saved_ = syslog_api();
        syslog_api() = syslog_functions{record_open, record_write, record_close};
        recorded = syslog_record();
    }
    void TearDown() override {
        syslog_api() = saved_;
        set_log_source_name("Kelvor Agent");
        log_open(LOG_TYPE_CONSOLE, LOG_LEVEL_WARNING, nullptr, 1, nullptr);
    }
    syslog_functions saved_{};
};

TEST_F(SystemLog, LevelsBecomePrioritiesWithTheThreadPrefix) {
    set_log_source_name("Kelvor Agent [host1]");
    log_open(LOG_TYPE_SYSTEM, LOG_LEVEL_DEBUG, nullptr, 1, nullptr);
    EXPECT_EQ(log_type(), LOG_TYPE_SYSTEM);
    EXPECT_EQ(recorded.identity, "Kelvor Agent [host1]");
    EXPECT_EQ(recorded.facility, LOG_DAEMON);
    EXPECT_NE(recorded.option & LOG_PID, 0);

    struct {
        int level;
        int priority;
    } cases[] = {
        {LOG_LEVEL_CRIT, LOG_ERR},      {LOG_LEVEL_ERR, LOG_ERR},   {LOG_LEVEL_WARNING, LOG_WARNING},
        {LOG_LEVEL_DEBUG, LOG_DEBUG},   {LOG_LEVEL_INFORMATION, LOG_INFO},
    };
    for (const auto& c : cases) log_write(c.level, "message %d", c.level);
    std::string prefix = format_string("[%li]: ", kvr_thread_id());
    ASSERT_EQ(recorded.messages.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(recorded.messages[i].first, cases[i].priority) << cases[i].level;
        EXPECT_EQ(recorded.messages[i].second, prefix + "message " + std::to_string(cases[i].level));
    }
    log_close(nullptr);
    EXPECT_EQ(recorded.calls.back(), "close");
}

TEST_F(SystemLog, FilterAndLengthLimit) {
    log_open(LOG_TYPE_SYSTEM, LOG_LEVEL_EMPTY, nullptr, 1, nullptr);
    EXPECT_EQ(recorded.identity, "Kelvor Agent");
    log_write(LOG_LEVEL_CRIT, "dropped");
    log_write(LOG_LEVEL_INFORMATION, "%s", std::string(70000, 'q').c_str());
    ASSERT_EQ(recorded.messages.size(), 1u);
    EXPECT_EQ(recorded.messages[0].first, LOG_INFO);
    EXPECT_TRUE(recorded.messages[0].second == format_string("[%li]: ", kvr_thread_id()) + std::string(65535, 'q'))
        << recorded.messages[0].second.size() << " bytes";
    log_close(nullptr);
    EXPECT_EQ(recorded.calls, (std::vector<std::string>{"open", "write", "close"}));
}

TEST(SystemErrorText, IsTheErrnoText) {
    EXPECT_EQ(std::string(system_error_text(2)), std::string(errno_text(2)));
    EXPECT_EQ(std::string(system_error_text(13)), std::string(errno_text(13)));
}

}  // namespace
