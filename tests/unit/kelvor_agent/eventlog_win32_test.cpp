// The Windows readers' own system calls, as far as the system under test
// goes (Wine opens event logs but keeps no records, and its version-6
// functions are mostly stubs).
#include <gtest/gtest.h>

#include <windows.h>

#include "kelvor_agent/eventlog/eventlog.h"
#include "kvrbase/wide.h"
#include "real_windows.h"

namespace {

TEST(ClassicEventlogSystem, OpensAndReadsApplication) {
    std::unique_ptr<classic_eventlog_source> log = make_classic_eventlog_source();
    ASSERT_NE(nullptr, log);
    uint64_t lastlogsize = 0;
    eventlog_event event;
    ASSERT_EQ(0, process_eventlog(*log, "Application", lastlogsize, event, 1));
    uint64_t end = lastlogsize;
    EXPECT_FALSE(event.message.has_value());
    // Reading on from the end finds nothing new or a record after it.
    ASSERT_EQ(0, process_eventlog(*log, "Application", lastlogsize, event, 0));
    if (event.message) {
        EXPECT_GT(lastlogsize, end);
        EXPECT_FALSE(event.source.empty());
    } else {
        EXPECT_EQ(end, lastlogsize);
    }
    // A log that is not registered cannot be opened; the position stays.
    lastlogsize = 5;
    EXPECT_EQ(-1, process_eventlog(*log, "No Such Log 4f1c", lastlogsize, event, 0));
    EXPECT_EQ(5u, lastlogsize);
}

TEST(ClassicEventlogSystem, MessageFiles) {
    // This program carries the agent's message table (message 1: "%1 %2");
    // it is named through an environment variable as registry entries are.
    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    ASSERT_GT(length, 0u);
    std::wstring dir(path, length);
    std::wstring name = dir.substr(dir.rfind(L'\\') + 1);
    dir.resize(dir.rfind(L'\\'));
    ASSERT_TRUE(SetEnvironmentVariableW(L"KVR_EVENTLOG_TEST_DIR", dir.c_str()));
    std::unique_ptr<classic_eventlog_source> log = make_classic_eventlog_source();
    void* file = log->load_message_file("%KVR_EVENTLOG_TEST_DIR%\\" + wide_to_utf8(name));
    ASSERT_NE(nullptr, file);
    std::vector<std::string> both = {"[t]", "h\xc3\xa9llo"};
    EXPECT_EQ("[t] h\xc3\xa9llo", log->format_message(file, 1, &both).value_or("<none>"));
    // An insert the record does not have is empty, never read past the strings.
    std::vector<std::string> one = {"[t]"};
    EXPECT_EQ("[t]", log->format_message(file, 1, &one).value_or("<none>"));
    EXPECT_EQ("%1 %2", log->format_message(file, 1, nullptr).value_or("<none>"));
    EXPECT_FALSE(log->format_message(file, 77, &both).has_value());
    log->free_message_file(file);
    EXPECT_EQ(nullptr, log->load_message_file("%KVR_EVENTLOG_TEST_DIR%\\no_such_messages_4f1c.dll"));
}

TEST(ClassicEventlogSystem, RegisteredSourceMessages) {
    // A source registered with this program as its event and parameter file.
    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    ASSERT_GT(length, 0u);
    std::string source = "KvrEventlogTest" + std::to_string(GetCurrentProcessId());
    std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + utf8_to_wide(source);
    HKEY handle = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                                             &handle, nullptr));
    DWORD bytes = (length + 1) * sizeof(wchar_t);
    RegSetValueExW(handle, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(path), bytes);
    RegSetValueExW(handle, L"ParameterMessageFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(path), bytes);
    RegCloseKey(handle);

    std::unique_ptr<classic_eventlog_source> log = make_classic_eventlog_source();
    classic_raw_record record;
    record.source = source;
    record.event_id = 1;
    record.strings = {"Access", "%%1 given"};
    // Message 1 of the parameter file is "%1 %2", taken without inserts.
    EXPECT_EQ("Access %1 %2 given", classic_record_message(*log, "Application", record));
    record.event_id = 9;  // no such message
    EXPECT_EQ(0u, classic_record_message(*log, "Application", record)
                      .find("The description for Event ID:9 in Source:'" + source + "' cannot be found."));
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
}

TEST(Eventlog6System, LoadsAndFailsCleanly) {
    // wevtapi.dll and its functions load; a channel that does not exist fails
    // with the position unchanged.
    eventlog6_session session;
    session.source = make_eventlog6_source();
    ASSERT_NE(nullptr, session.source);
    uint64_t lastlogsize = 12;
    EXPECT_EQ(-1, initialize_eventlog6(session, "No-Such-Channel-4f1c", lastlogsize));
    EXPECT_EQ(12u, lastlogsize);
    EXPECT_EQ(0, finalize_eventlog6(session));
}

// An event written to the Application log is read back by both readers,
// its strings in the text.
TEST(EventlogSystem, WrittenEventIsReadBack) {
    KVR_NEEDS_REAL_WINDOWS();
    std::unique_ptr<classic_eventlog_source> classic = make_classic_eventlog_source();
    ASSERT_NE(nullptr, classic);
    uint64_t classic_position = 0;
    eventlog_event event;
    ASSERT_EQ(0, process_eventlog(*classic, "Application", classic_position, event, 1));
    eventlog6_session before;
    before.source = make_eventlog6_source();
    ASSERT_NE(nullptr, before.source);
    uint64_t v6_position = 0;
    ASSERT_EQ(0, initialize_eventlog6(before, "Application", v6_position));
    ASSERT_EQ(0, process_eventlog6(before, "Application", v6_position, event, 1));
    finalize_eventlog6(before);

    std::string mark = "kelvor probe " + std::to_string(GetCurrentProcessId()) + " " +
                       std::to_string(GetTickCount64());
    HANDLE source = RegisterEventSourceW(nullptr, L"Kelvor Agent Test");
    ASSERT_NE(nullptr, source);
    std::wstring wide = utf8_to_wide(mark);
    LPCWSTR strings[] = {wide.c_str()};
    ASSERT_TRUE(ReportEventW(source, EVENTLOG_WARNING_TYPE, 0, 7, nullptr, 1, 0, strings, nullptr));
    DeregisterEventSource(source);

    // Other programs may write meanwhile: the record is among the next few.
    auto found_in = [&](auto read_one) {
        for (int i = 0; i < 50; ++i) {
            eventlog_event e;
            if (!read_one(e) || !e.message) return false;
            if (e.message->find(mark) != std::string::npos) {
                EXPECT_EQ(7u, e.event_id);
                EXPECT_EQ("Kelvor Agent Test", e.source);
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(found_in([&](eventlog_event& e) {
        return process_eventlog(*classic, "Application", classic_position, e, 0) == 0;
    }));
    eventlog6_session after;
    after.source = make_eventlog6_source();
    ASSERT_EQ(0, initialize_eventlog6(after, "Application", v6_position));
    EXPECT_TRUE(found_in([&](eventlog_event& e) {
        return process_eventlog6(after, "Application", v6_position, e, 0) == 0;
    }));
    finalize_eventlog6(after);
}

}  // namespace
