// The system log type on Windows, through the replaceable event log calls
// (Wine's event log keeps no reports to read back), the message table of the
// agent program, and the texts of Windows error codes.
#include <windows.h>

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "kvrbase/str.h"
#include "kvrbase/wide.h"
#include "kvrlog/event_log_api.h"
#include "kvrlog/log.h"
#include "kvrlog/log_test_support.h"
#include "threads/threads.h"

namespace {

struct report_record {
    HANDLE source;
    WORD type;
    WORD category;
    DWORD event_id;
    PSID user;
    WORD string_count;
    DWORD data_size;
    std::vector<std::wstring> strings;
    LPVOID data;
};

struct event_log_record {
    std::vector<std::string> calls;
    bool server_was_null = false;
    std::wstring source_name;
    HANDLE deregistered = nullptr;
    std::vector<report_record> reports;
};

event_log_record recorded;
int fake_source_object;
HANDLE const fake_source = &fake_source_object;

HANDLE WINAPI record_register(LPCWSTR server, LPCWSTR source) {
    recorded.calls.push_back("register");
    recorded.server_was_null = server == nullptr;
    recorded.source_name = source;
    return fake_source;
}

BOOL WINAPI record_report(HANDLE source, WORD type, WORD category, DWORD event_id, PSID user, WORD string_count,
                          DWORD data_size, LPCWSTR* strings, LPVOID data) {
    recorded.calls.push_back("report");
    report_record r{source, type, category, event_id, user, string_count, data_size, {}, data};
    for (WORD i = 0; i < string_count; ++i) r.strings.emplace_back(strings[i]);
    recorded.reports.push_back(r);
    return TRUE;
}

BOOL WINAPI record_deregister(HANDLE source) {
    recorded.calls.push_back("deregister");
    recorded.deregistered = source;
    return TRUE;
}

class EventLog : public testing::Test {
protected:
    void SetUp() override {
        saved_ = event_log_api();
        event_log_api() = event_log_functions{record_register, record_report, record_deregister};
        recorded = event_log_record();
    }
    void TearDown() override {
        event_log_api() = saved_;
        set_log_source_name("Kelvor Agent");
        log_open(LOG_TYPE_CONSOLE, LOG_LEVEL_WARNING, nullptr, 1, nullptr);
    }
    event_log_functions saved_{};
};

TEST_F(EventLog, ReportsCarryTypeIdentifierAndTwoStrings) {
    set_log_source_name("Kelvor Agent [host1]");
    log_open(LOG_TYPE_SYSTEM, LOG_LEVEL_DEBUG, nullptr, 1, nullptr);
    EXPECT_EQ(log_type(), LOG_TYPE_SYSTEM);
    EXPECT_TRUE(recorded.server_was_null);
    EXPECT_EQ(recorded.source_name, L"Kelvor Agent [host1]");

    struct {
        int level;
        WORD type;
    } cases[] = {
        {LOG_LEVEL_CRIT, EVENTLOG_ERROR_TYPE},
        {LOG_LEVEL_ERR, EVENTLOG_ERROR_TYPE},
        {LOG_LEVEL_WARNING, EVENTLOG_WARNING_TYPE},
        {LOG_LEVEL_DEBUG, EVENTLOG_INFORMATION_TYPE},
        {LOG_LEVEL_INFORMATION, EVENTLOG_INFORMATION_TYPE},
    };
    for (const auto& c : cases) log_write(c.level, "level %d \xC3\xA4\xE2\x82\xAC", c.level);  // "ä€"
    std::wstring thread_string = utf8_to_wide(format_string("[%li]: ", kvr_thread_id()));
    ASSERT_EQ(recorded.reports.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const report_record& r = recorded.reports[i];
        SCOPED_TRACE(cases[i].level);
        EXPECT_EQ(r.source, fake_source);
        EXPECT_EQ(r.type, cases[i].type);
        EXPECT_EQ(r.category, 0);
        EXPECT_EQ(r.event_id, 1u);
        EXPECT_EQ(r.user, nullptr);
        EXPECT_EQ(r.data_size, 0u);
        EXPECT_EQ(r.data, nullptr);
        ASSERT_EQ(r.string_count, 2);
        EXPECT_EQ(r.strings[0], thread_string);
        EXPECT_EQ(r.strings[1], L"level " + std::to_wstring(cases[i].level) + L" \u00E4\u20AC");
    }
    log_close(nullptr);
    EXPECT_EQ(recorded.deregistered, fake_source);
}

TEST_F(EventLog, FilterAndLengthLimit) {
    log_open(LOG_TYPE_SYSTEM, LOG_LEVEL_EMPTY, nullptr, 1, nullptr);
    EXPECT_EQ(recorded.source_name, L"Kelvor Agent");
    log_write(LOG_LEVEL_ERR, "dropped");
    log_write(LOG_LEVEL_INFORMATION, "%s", std::string(70000, 'q').c_str());
    ASSERT_EQ(recorded.reports.size(), 1u);
    EXPECT_EQ(recorded.reports[0].type, EVENTLOG_INFORMATION_TYPE);
    EXPECT_TRUE(recorded.reports[0].strings[1] == std::wstring(65535, L'q'))
        << recorded.reports[0].strings[1].size() << " units";
    log_close(nullptr);
    EXPECT_EQ(recorded.calls, (std::vector<std::string>{"register", "report", "deregister"}));
}

// The agent program carries event identifier 1 in language 1033: "%1 %2\r\n".
// The test bundle names its copy of the program in KVR_AGENT_PROGRAM.
TEST(MessageTable, AgentProgramCarriesTheEventText) {
    const char* copy = getenv("KVR_AGENT_PROGRAM");
    std::string path = copy != nullptr && *copy != '\0' ? copy : KVR_AGENT_PROGRAM;
    if (!path.empty() && path[0] == '/') path = "Z:" + path;  // the build tree as Wine sees it
    for (char& c : path)
        if (c == '/') c = '\\';
    HMODULE program = LoadLibraryExW(utf8_to_wide(path).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(program, nullptr) << path << ": " << system_error_text(GetLastError());
    DWORD_PTR inserts[] = {reinterpret_cast<DWORD_PTR>(L"first"), reinterpret_cast<DWORD_PTR>(L"second")};
    wchar_t text[256];
    DWORD units = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, program, 1, 1033, text,
                                 256, reinterpret_cast<va_list*>(inserts));
    EXPECT_EQ(std::wstring(text, units), L"first second\r\n");
    units = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, program, 1, 1033, text, 256,
                           nullptr);
    EXPECT_EQ(std::wstring(text, units), L"%1 %2\r\n");
    FreeLibrary(program);
}

// ---- error texts of Windows codes

bool starts_with(const std::string& text, const std::string& start) { return text.compare(0, start.size(), start) == 0; }

// "[0x" eight upper-case hexadecimal digits "]", at `at`.
bool code_at(const std::string& text, size_t at) {
    if (text.size() < at + 12 || text.compare(at, 3, "[0x") != 0 || text[at + 11] != ']') return false;
    for (size_t i = at + 3; i < at + 11; ++i)
        if (!isdigit(static_cast<unsigned char>(text[i])) && (text[i] < 'A' || text[i] > 'F')) return false;
    return true;
}

TEST(SystemErrorText, KnownAndUnknownCodes) {
    std::string known = system_error_text(ERROR_FILE_NOT_FOUND);
    ASSERT_TRUE(starts_with(known, "[0x00000002] ")) << known;
    ASSERT_GT(known.size(), 13u) << known;
    EXPECT_EQ(known.find_last_not_of("\r\n "), known.size() - 1) << known;  // trimmed
    EXPECT_EQ(known.find('\n'), std::string::npos) << known;
    std::string unknown = system_error_text(0x2000FFFF);
    const std::string lookup_failed = "[0x2000FFFF] unable to find message text ";
    EXPECT_TRUE(starts_with(unknown, lookup_failed) && code_at(unknown, lookup_failed.size()) &&
                unknown.size() == lookup_failed.size() + 12)
        << unknown;
    EXPECT_EQ(unknown.find("[0x00000000]"), std::string::npos) << unknown;
}

TEST(ModuleErrorText, ModuleMissingOrWithoutTheMessage) {
    std::string not_loaded = module_error_text(1, "kvr_no_such_module.dll");
    std::string expected = std::string("[0x00000001] unable to find message text: ") +
                           system_error_text(ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(not_loaded, expected);
    std::string no_message = module_error_text(0x2000FFFF, "kernel32.dll");
    const std::string lookup_failed = "[0x2000FFFF] unable to find message text: ";
    EXPECT_TRUE(starts_with(no_message, lookup_failed) && code_at(no_message, lookup_failed.size()) &&
                no_message.size() > lookup_failed.size() + 13)
        << no_message;
}

// Another process of the session that creates an object named after the log
// mutex, or holds such a mutex, must not stop or block the agent's log: the
// mutex has no name.
TEST_F(LogFileTest, AnObjectNamedLikeTheLogMutexDoesNotStopTheLog) {
    HANDLE squatter = CreateEventW(nullptr, TRUE, FALSE, L"KVR_MUTEX_LOG");
    ASSERT_NE(squatter, nullptr);
    HANDLE holder = CreateMutexW(nullptr, TRUE, L"KVR_MUTEX_PERFSTAT");
    std::string error;
    int rc = log_open(LOG_TYPE_FILE, LOG_LEVEL_WARNING, path("agent.log").c_str(), 1, &error);
    EXPECT_EQ(rc, 0) << error;
    EXPECT_EQ(log_type(), LOG_TYPE_FILE);
    log_write(LOG_LEVEL_WARNING, "written past the squatter");
    CloseHandle(squatter);
    if (holder != nullptr) CloseHandle(holder);
    std::vector<std::string> lines = read_lines(path("agent.log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(parse_log_line(lines[0]).message, "written past the squatter");
    log_close(nullptr);
}

}  // namespace
