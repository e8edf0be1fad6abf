#include "kelvor_agent/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvor_agent/kvr_getopt.h"
#include "kvrlog/log.h"

namespace {

// Drops the "program [thread]: " prefix of every line, so the table shows the
// messages alone; a line without it is kept whole, which fails the comparison.
std::string strip_prefixes(const std::string& text) {
    const std::string prefix = "kelvor_agentd [";
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(start, end - start);
        size_t close = line.find("]: ");
        if (line.rfind(prefix, 0) == 0 && close != std::string::npos &&
            line.find_first_not_of("0123456789", prefix.size()) == close)
            line.erase(0, close + 3);
        out += line;
        start = end;
    }
    return out;
}

struct parsed {
    task_record task;
    bool exit_now = false;
    std::string err;
};

parsed parse(std::vector<std::string> words) {
    words.insert(words.begin(), "kelvor_agentd");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    parsed out;
    set_program_name("kelvor_agentd");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    parse_command_line(static_cast<int>(words.size()), argv.data(), out.task, out.exit_now);
    out.err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    out.err = strip_prefixes(out.err);
    return out;
}

struct option_case {
    std::vector<std::string> words;
    int task;
    const char* test_key;
    const char* config;  // null: no -c given
    int flags;
    bool exit_now;
    const char* err;
};

TEST(Options, Tasks) {
    const option_case cases[] = {
        {{}, TASK_RUN, "", nullptr, 0, false, ""},
        {{"-p"}, TASK_PRINT, "", nullptr, 0, false, ""},
        {{"-p", "-t", "agent.ping"}, TASK_PRINT, "", nullptr, 0, false, ""},
        {{"-t", "agent.ping", "-p"}, TASK_TEST, "agent.ping", nullptr, 0, false, ""},
        {{"-tagent.ping"}, TASK_TEST, "agent.ping", nullptr, 0, false, ""},
        {{"--test=agent.ping"}, TASK_TEST, "agent.ping", nullptr, 0, false, ""},
        {{"--test", "agent.ping"}, TASK_TEST, "agent.ping", nullptr, 0, false, ""},
        {{"-p", "-i"}, TASK_INSTALL_SERVICE, "", nullptr, 0, false, ""},
        {{"-i", "-p"}, TASK_INSTALL_SERVICE, "", nullptr, 0, false, ""},
        {{"-i", "-x"}, TASK_STOP_SERVICE, "", nullptr, 0, false, ""},
        {{"-d"}, TASK_UNINSTALL_SERVICE, "", nullptr, 0, false, ""},
        {{"--start"}, TASK_START_SERVICE, "", nullptr, 0, false, ""},
        {{"-pm"}, TASK_PRINT, "", nullptr, TASK_FLAG_MULTIPLE_AGENTS, false, ""},
        {{"-im", "--multiple-agents"}, TASK_INSTALL_SERVICE, "", nullptr, TASK_FLAG_MULTIPLE_AGENTS, false, ""},
        {{"-c", "a.conf", "-c", "b.conf"}, TASK_RUN, "", "b.conf", 0, false, ""},
        {{"-cx.conf", "-p"}, TASK_PRINT, "", "x.conf", 0, false, ""},
        {{"-pcx.conf"}, TASK_PRINT, "", "x.conf", 0, false, ""},
        {{"--config=/etc/k.conf"}, TASK_RUN, "", "/etc/k.conf", 0, false, ""},
        {{"--config", "-p"}, TASK_RUN, "", "-p", 0, false, ""},
        {{"stray", "-p", "words"}, TASK_PRINT, "", nullptr, 0, false, ""},
        {{"--", "-p"}, TASK_RUN, "", nullptr, 0, false, ""},
        {{"-"}, TASK_RUN, "", nullptr, 0, false, ""},
        {{"-z"}, TASK_USAGE, "", nullptr, 0, false, "illegal kvr_option -- z\n"},
        {{"-z", "-p"}, TASK_USAGE, "", nullptr, 0, false, "illegal kvr_option -- z\n"},
        {{"-p", "-z"}, TASK_USAGE, "", nullptr, 0, false, "illegal kvr_option -- z\n"},
        {{"-z", "-i"}, TASK_INSTALL_SERVICE, "", nullptr, 0, false, "illegal kvr_option -- z\n"},
        {{"-pz"}, TASK_USAGE, "", nullptr, 0, false, "illegal kvr_option -- z\n"},
        {{"-:"}, TASK_USAGE, "", nullptr, 0, false, "illegal kvr_option -- :\n"},
        {{"-c"}, TASK_USAGE, "", nullptr, 0, false, "kvr_option requires an argument -- c\n"},
        {{"-p", "-t"}, TASK_USAGE, "", nullptr, 0, false, "kvr_option requires an argument -- t\n"},
        {{"--conf=x"}, TASK_USAGE, "", nullptr, 0, false, "unrecognized kvr_option `--conf=x'\n"},
        {{"--conf", "x"}, TASK_USAGE, "", nullptr, 0, false, "unrecognized kvr_option `--conf'\n"},
        {{"--print=1"}, TASK_USAGE, "", nullptr, 0, false, "kvr_option `--print' doesn't allow an argument\n"},
        {{"--config"}, TASK_USAGE, "", nullptr, 0, false, "kvr_option `--config' requires an argument\n"},
        {{"-z", "-h"}, TASK_USAGE, "", nullptr, 0, true, "illegal kvr_option -- z\n"},
        {{"-h", "-z"}, TASK_RUN, "", nullptr, 0, true, ""},
        {{"-p", "--version", "-z"}, TASK_PRINT, "", nullptr, 0, true, ""},
        {{"-y", "-w"}, TASK_USAGE, "", nullptr, 0, false, "illegal kvr_option -- y\nillegal kvr_option -- w\n"},
    };
    for (const option_case& c : cases) {
        std::string shown;
        for (const std::string& w : c.words) shown += w + " ";
        SCOPED_TRACE(shown);
        parsed p = parse(c.words);
        EXPECT_EQ(c.task, p.task.task);
        EXPECT_EQ(c.test_key, p.task.test_key);
        if (c.config == nullptr)
            EXPECT_FALSE(p.task.config_file.has_value());
        else
            EXPECT_EQ(c.config, p.task.config_file.value_or("(none)"));
        EXPECT_EQ(c.flags, p.task.flags);
        EXPECT_EQ(c.exit_now, p.exit_now);
        EXPECT_EQ(c.err, p.err);
    }
}

TEST(Options, ScannerReturnsZeroForErrorsAndMinusOneAtTheEnd) {
    const kvr_option long_options[] = {{"print", 0, nullptr, 'p'}, {nullptr, 0, nullptr, 0}};
    std::vector<std::string> words = {"prog", "-q", "--print", "x", "--nope"};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    kvr_getopt_reset();
    testing::internal::CaptureStderr();
    int argc = static_cast<int>(words.size());
    EXPECT_EQ(0, kvr_getopt_long(argc, argv.data(), "p", long_options, nullptr));
    EXPECT_EQ('p', kvr_getopt_long(argc, argv.data(), "p", long_options, nullptr));
    EXPECT_EQ(0, kvr_getopt_long(argc, argv.data(), "p", long_options, nullptr));
    EXPECT_EQ(-1, kvr_getopt_long(argc, argv.data(), "p", long_options, nullptr));
    EXPECT_EQ(-1, kvr_getopt_long(argc, argv.data(), "p", long_options, nullptr));
    testing::internal::GetCapturedStderr();
}

}  // namespace
