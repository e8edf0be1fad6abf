// The journal reader against real journal files, written by
// systemd-journal-remote from export-format text made here.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kelvor_agent/active/eventlog_check.h"
#include "kelvor_agent/agent_config.h"
#include "kelvor_agent/eventlog/eventlog.h"

namespace {

struct entry {
    std::string message;
    std::string priority;  // empty: none
    std::string identifier;
    std::string comm;
    std::string message_id;
};

class Journal : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kvr_journal_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir = pattern;
        file = dir + "/test.journal";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Appends the entries to the journal file (a new file gets a new numbering).
    void append(const std::vector<entry>& entries) {
        std::string export_path = dir + "/in.export";
        std::ofstream out(export_path, std::ios::binary);
        for (const entry& e : entries) {
            ++clock;
            out << "__REALTIME_TIMESTAMP=" << clock * 1000000 << "\n__MONOTONIC_TIMESTAMP=" << clock
                << "\n_BOOT_ID=0123456789abcdef0123456789abcdef\nMESSAGE=" << e.message << "\n";
            if (!e.priority.empty()) out << "PRIORITY=" << e.priority << "\n";
            if (!e.identifier.empty()) out << "SYSLOG_IDENTIFIER=" << e.identifier << "\n";
            if (!e.comm.empty()) out << "_COMM=" << e.comm << "\n";
            if (!e.message_id.empty()) out << "MESSAGE_ID=" << e.message_id << "\n";
            out << "\n";
        }
        out.close();
        std::string command = "/lib/systemd/systemd-journal-remote --output='" + file + "' '" + export_path +
                              "' >/dev/null 2>&1";
        ASSERT_EQ(0, system(command.c_str()));
    }
    void append_messages(int first, int last) {
        std::vector<entry> entries;
        for (int i = first; i <= last; ++i) entries.push_back({"line " + std::to_string(i), "6", "app", "", ""});
        append(entries);
    }

    // One check: the messages read from `position` on.
    std::vector<std::string> check(const std::string& name, uint64_t& position, int start_at_end = 0) {
        std::vector<std::string> messages;
        eventlog6_session session;
        session.source = make_eventlog6_source();
        if (initialize_eventlog6(session, name, position) != 0) {
            finalize_eventlog6(session);
            return {"<failed>"};
        }
        for (int guard = 0; guard < 100; ++guard) {
            eventlog_event event;
            if (process_eventlog6(session, name, position, event, start_at_end) != 0) {
                messages.push_back("<failed>");
                break;
            }
            start_at_end = 0;
            if (!event.message) break;
            messages.push_back(*event.message);
            events.push_back(event);
        }
        finalize_eventlog6(session);
        return messages;
    }

    std::string dir, file;
    long long clock = 1700000000;
    std::vector<eventlog_event> events;
};

TEST_F(Journal, Fields) {
    append({{"p0", "0", "idA", "commA", "42"},
            {"p1", "1", "", "commB", "0123456789abcdef0123456789abcdef"},
            {"p2", "2", "", "", ""},
            {"p3", "3", "", "", "12x"},
            {"p4", "4", "", "", ""},
            {"p5", "5", "", "", ""},
            {"p6", "6", "", "", ""},
            {"p7", "7", "", "", ""},
            {"none", "", "", "", ""}});
    uint64_t position = 0;
    ASSERT_EQ((std::vector<std::string>{"p0", "p1", "p2", "p3", "p4", "p5", "p6", "p7", "none"}),
              check(file, position));
    EXPECT_EQ(9u, position);
    const int codes[] = {9, 9, 9, 4, 2, 1, 1, 10, 1};
    const char* names[] = {"Critical", "Critical", "Critical", "Error", "Warning",
                           "Information", "Information", "Verbose", "Information"};
    ASSERT_EQ(9u, events.size());
    for (size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        int code = eventlog6_severity_code(events[i].severity, events[i].keywords);
        EXPECT_EQ(codes[i], code);
        EXPECT_STREQ(names[i], eventlog_severity_name(code));
        EXPECT_EQ(1700000001 + static_cast<int>(i), events[i].timestamp);
    }
    EXPECT_EQ("idA", events[0].source);  // SYSLOG_IDENTIFIER before _COMM
    EXPECT_EQ("commB", events[1].source);
    EXPECT_EQ(42u, events[0].event_id);
    EXPECT_EQ(0u, events[1].event_id);  // not a decimal number
    EXPECT_EQ(0u, events[3].event_id);
}

TEST_F(Journal, PositionsAcrossChecksAndRestarts) {
    append_messages(1, 3);
    uint64_t position = 0;
    EXPECT_EQ((std::vector<std::string>{"line 1", "line 2", "line 3"}), check(file, position));
    EXPECT_EQ(3u, position);
    EXPECT_TRUE(check(file, position).empty());

    // New entries continue after the position; the directory opens the same journal.
    append_messages(4, 5);
    uint64_t same = position;
    EXPECT_EQ((std::vector<std::string>{"line 4", "line 5"}), check(file, position));
    EXPECT_EQ((std::vector<std::string>{"line 4", "line 5"}), check(dir, same));
    EXPECT_EQ(5u, position);

    // Skipping existing data.
    uint64_t skipped = 0;
    EXPECT_TRUE(check(file, skipped, 1).empty());
    EXPECT_EQ(5u, skipped);

    // Cleared: a new journal with fewer entries restarts at its first entry.
    std::filesystem::remove(file);
    append_messages(10, 11);
    EXPECT_EQ((std::vector<std::string>{"line 10", "line 11"}), check(file, position));
    EXPECT_EQ(2u, position);

    // Cleared again and grown past the position: the new numbering is noticed.
    std::filesystem::remove(file);
    append_messages(20, 24);
    EXPECT_EQ((std::vector<std::string>{"line 20", "line 21", "line 22", "line 23", "line 24"}),
              check(file, position));
}

TEST_F(Journal, Names) {
    uint64_t position = 7;
    EXPECT_EQ((std::vector<std::string>{"<failed>"}), check("Application", position));
    EXPECT_EQ((std::vector<std::string>{"<failed>"}), check(dir + "/missing", position));
    EXPECT_EQ(7u, position);
    // The local system journal opens under any case of its name, with or without entries.
    EXPECT_NE((std::vector<std::string>{"<failed>"}), check("sYsTeM", position, 1));
}

TEST_F(Journal, RefusedValueIsReadAgain) {
    append_messages(1, 5);
    active_context ctx;
    ctx.host = "127.0.0.1";
    ctx.port = 9;
    agent_config().buffer_send = 3600;
    init_value_buffer(ctx.buffer, 4, static_cast<int>(time(nullptr)));  // two persistent values fit
    add_check(ctx.list, "eventlog[" + file + "]", "eventlog[" + file + "]", 1, 0, 0);
    active_metric& m = ctx.list.metrics.back();
    eventlog_readers readers = system_eventlog_readers();
    EXPECT_FALSE(process_eventlog_check(ctx, m, readers));
    EXPECT_EQ(2u, m.lastlogsize);
    buffer_clear(ctx.buffer, static_cast<int>(time(nullptr)));
    EXPECT_FALSE(process_eventlog_check(ctx, m, readers));
    EXPECT_EQ(4u, m.lastlogsize);
    ASSERT_EQ(2u, ctx.buffer.data.size());
    EXPECT_EQ("line 3", (*std::next(ctx.buffer.data.begin(), 0)).value);
    EXPECT_EQ(3u, (*std::next(ctx.buffer.data.begin(), 0)).lastlogsize);
    EXPECT_EQ("app", (*std::next(ctx.buffer.data.begin(), 0)).source.value_or(""));
    EXPECT_EQ(1, (*std::next(ctx.buffer.data.begin(), 0)).severity);
}

}  // namespace
