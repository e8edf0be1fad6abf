// The event log readers' range, position, severity and message rules, and the
// eventlog[] branch, against scripted logs.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <iterator>
#include <string>
#include <vector>

#include "kelvor_agent/active/eventlog_check.h"
#include "kelvor_agent/agent_config.h"
#include "kelvor_agent/eventlog/eventlog.h"

namespace {

// A classic log: records oldest..oldest+count-1, some unreadable, and message
// files given as tables of templates where "%n" takes insertion string n.
struct scripted_classic : classic_eventlog_source {
    uint64_t oldest = 0, count = 0;
    bool open_fails = false;
    std::set<uint32_t> unreadable;
    std::map<std::string, std::pair<std::string, std::string>> files_of_source;  // event, parameter files
    std::map<std::string, std::map<uint32_t, std::string>> file_texts;        // loadable files
    std::vector<uint32_t> read_calls;
    int open_count = 0, close_count = 0, loaded = 0;

    bool open(const std::string&, uint64_t& o, uint64_t& c, std::string& error) override {
        if (open_fails) {
            error = "no such log";
            return false;
        }
        ++open_count;
        o = oldest;
        c = count;
        return true;
    }
    bool read(uint32_t n, classic_raw_record& record, std::string& error) override {
        read_calls.push_back(n);
        if (unreadable.count(n) != 0 || n < oldest || n >= oldest + count) {
            error = "cannot read";
            return false;
        }
        record.event_type = static_cast<uint16_t>(n % 3);
        record.time_generated = 1000 + n;
        record.event_id = 0x40000000u | n;
        record.source = "Src";
        record.strings = {"s" + std::to_string(n)};
        return true;
    }
    void message_files(const std::string&, const std::string& source, std::string& e, std::string& p) override {
        auto it = files_of_source.find(source);
        if (it != files_of_source.end()) {
            e = it->second.first;
            p = it->second.second;
        }
    }
    void* load_message_file(const std::string& path) override {
        auto it = file_texts.find(path);
        if (it == file_texts.end()) return nullptr;
        ++loaded;
        return &it->second;
    }
    std::optional<std::string> format_message(void* file, uint32_t id,
                                              const std::vector<std::string>* strings) override {
        auto& table = *static_cast<std::map<uint32_t, std::string>*>(file);
        auto it = table.find(id);
        if (it == table.end()) return std::nullopt;
        std::string out;
        const std::string& t = it->second;
        for (size_t i = 0; i < t.size(); ++i) {
            if (t[i] == '%' && i + 1 < t.size() && t[i + 1] >= '1' && t[i + 1] <= '9' && strings != nullptr) {
                size_t n = static_cast<size_t>(t[i + 1] - '1');
                if (n < strings->size()) out += (*strings)[n];
                ++i;
            } else {
                out += t[i];
            }
        }
        return out;
    }
    void free_message_file(void*) override { --loaded; }
    void close() override { ++close_count; }
};

struct classic_case {
    const char* what;
    uint64_t oldest, count, lastlogsize;
    int start_at_end;
    std::set<uint32_t> unreadable;
    std::optional<uint32_t> reported;
    uint64_t lastlogsize_after;
};

TEST(ClassicEventlog, RangeAndPosition) {
    const uint64_t high = 5ULL << 32;
    const classic_case cases[] = {
        {"next record", 100, 100, 150, 0, {}, 151, 151},
        {"log wrapped past the position", 100, 100, 50, 0, {}, 100, 100},
        {"cleared log", 1, 5, 500, 0, {}, 1, 1},
        {"64-bit position inside the log", 100, 100, high + 150, 0, {}, 151, 151},
        {"64-bit position outside the log", 100, 100, high + 500, 0, {}, 100, 100},
        {"start at end", 100, 100, 0, 1, {}, std::nullopt, 199},
        {"nothing new", 100, 100, 199, 0, {}, std::nullopt, 199},
        {"unreadable records passed over", 100, 100, 150, 0, {151, 152}, 153, 153},
        {"no later readable record", 100, 3, 100, 0, {101, 102}, std::nullopt, 100},
        {"empty log", 0, 0, 0, 0, {}, std::nullopt, 0},
    };
    for (const classic_case& c : cases) {
        SCOPED_TRACE(c.what);
        scripted_classic log;
        log.oldest = c.oldest;
        log.count = c.count;
        log.unreadable = c.unreadable;
        uint64_t lastlogsize = c.lastlogsize;
        eventlog_event event;
        ASSERT_EQ(0, process_eventlog(log, "Application", lastlogsize, event, c.start_at_end));
        EXPECT_EQ(c.lastlogsize_after, lastlogsize);
        EXPECT_EQ(log.open_count, log.close_count);
        if (c.reported) {
            ASSERT_TRUE(event.message.has_value());
            EXPECT_EQ(1000 + *c.reported, static_cast<uint32_t>(event.timestamp));
            EXPECT_EQ(*c.reported & 0xffff, event.event_id);
            EXPECT_EQ(*c.reported % 3, event.severity);
            EXPECT_EQ("Src", event.source);
        } else {
            EXPECT_FALSE(event.message.has_value());
        }
    }
}

TEST(ClassicEventlog, FailuresKeepThePosition) {
    scripted_classic log;
    log.open_fails = true;
    uint64_t lastlogsize = 42;
    eventlog_event event;
    EXPECT_EQ(-1, process_eventlog(log, "Nope", lastlogsize, event, 0));
    EXPECT_EQ(42u, lastlogsize);
    EXPECT_EQ(-1, process_eventlog(log, "", lastlogsize, event, 0));
    EXPECT_EQ(42u, lastlogsize);
}

TEST(ClassicEventlog, Messages) {
    scripted_classic log;
    log.files_of_source["Src"] = {"missing.dll;%SystemRoot%\\msg.dll", "param.dll"};
    log.file_texts["%SystemRoot%\\msg.dll"] = {{0x40000007u, "Access %1 denied"}};
    log.file_texts["param.dll"] = {{12, "read"}};
    classic_raw_record record;
    record.source = "Src";
    record.event_id = 0x40000007u;

    // The second file of the list gives the text, and the parameter file fills "%%12".
    record.strings = {"%%12"};
    EXPECT_EQ("Access read denied", classic_record_message(log, "Application", record));
    // A parameter number without a text stays as it is.
    record.strings = {"%%13 and %%12%%"};
    EXPECT_EQ("Access %%13 and read%% denied", classic_record_message(log, "Application", record));
    // No parameter file that loads: no expansion.
    log.files_of_source["Src"].second = "gone.dll";
    record.strings = {"%%12"};
    EXPECT_EQ("Access %%12 denied", classic_record_message(log, "Application", record));
    EXPECT_EQ(0, log.loaded);

    // No message file loads: the description with the insertion strings, at most 100.
    log.files_of_source["Src"] = {"missing.dll", ""};
    record.event_id = 0xC0010003u;
    record.strings.clear();
    for (int i = 0; i < 120; ++i) record.strings.push_back("s" + std::to_string(i));
    std::string text = classic_record_message(log, "Application", record);
    EXPECT_EQ(0u, text.find("The description for Event ID:3 in Source:'Src' cannot be found. The local computer"));
    EXPECT_NE(std::string::npos, text.find(" The following information is part of the event: s0; s1; s2;"));
    EXPECT_NE(std::string::npos, text.find("; s99"));
    EXPECT_EQ(std::string::npos, text.find("s100"));
    record.strings.clear();
    text = classic_record_message(log, "Application", record);
    EXPECT_EQ(std::string::npos, text.find("following information"));
    EXPECT_EQ('.', text.back());
}

// A version-6 log: records by number, each readable or not.
struct scripted_v6 : eventlog6_source {
    struct entry {
        uint64_t id;
        bool readable = true;
        bool has_message = true;
        uint16_t level = 4;
        uint64_t keywords = 0;
    };
    std::vector<entry> entries;
    uint64_t reported_count = 0;  // 0: the number of entries
    bool open_fails = false, query_fails = false, numbering_restarted = false;
    bool knows_newest = false;  // answers the newest number as a reverse query would
    size_t cursor = 0;
    int closes = 0;
    uint64_t queried_after = 0;

    bool open(const std::string&, std::optional<uint64_t>& first, uint64_t& count) override {
        if (open_fails) return false;
        if (!entries.empty()) first = entries.front().id;
        count = reported_count != 0 ? reported_count : entries.size();
        return true;
    }
    bool query(const std::string&, uint64_t after) override {
        if (query_fails) return false;
        queried_after = after;
        cursor = 0;
        while (cursor < entries.size() && entries[cursor].id <= after) ++cursor;
        return true;
    }
    bool next(eventlog6_raw_record& record) override {
        if (cursor >= entries.size()) return false;
        const entry& e = entries[cursor++];
        if (!e.readable) return false;
        record.record_id = e.id;
        record.provider = "Prov";
        record.event_id = static_cast<uint32_t>(e.id * 10);
        record.level = e.level;
        record.keywords = e.keywords | 0x8000000000000000ULL;
        record.system_time = 116444736000000000ULL + 10000000ULL * (2000 + e.id);
        record.data = {std::string("a"), std::nullopt, std::string("c")};
        if (e.has_message) record.message = "message " + std::to_string(e.id);
        return true;
    }
    void close() override { ++closes; }
    bool restarted() const override { return numbering_restarted; }
    std::optional<uint64_t> newest_id() override {
        if (!knows_newest || entries.empty()) return std::nullopt;
        return entries.back().id;
    }
};

std::unique_ptr<scripted_v6> v6_log(uint64_t first, uint64_t last) {
    auto log = std::make_unique<scripted_v6>();
    for (uint64_t id = first; id <= last; ++id) log->entries.push_back({id});
    return log;
}

// Reads until no message; the record numbers reported.
std::vector<uint64_t> read_all(eventlog6_session& session, uint64_t& lastlogsize, int start_at_end = 0) {
    std::vector<uint64_t> ids;
    for (int guard = 0; guard < 1000; ++guard) {
        eventlog_event event;
        if (process_eventlog6(session, "Application", lastlogsize, event, start_at_end) != 0) {
            ids.push_back(0);  // a failed read
            break;
        }
        if (!event.message) break;
        ids.push_back(lastlogsize);
        start_at_end = 0;
    }
    return ids;
}

struct v6_case {
    const char* what;
    uint64_t first, last, lastlogsize;
    bool restarted;
    int start_at_end;
    std::vector<uint64_t> ids;
    uint64_t lastlogsize_after;
};

TEST(Eventlog6, RangeAndPosition) {
    const v6_case cases[] = {
        {"continues after the position", 100, 104, 101, false, 0, {102, 103, 104}, 104},
        {"cleared log restarts at its first record", 1, 3, 500, false, 0, {1, 2, 3}, 3},
        {"wrapped log: first record above the position", 100, 102, 50, false, 0, {100, 101, 102}, 102},
        {"numbering restarted below the position", 1, 9, 5, true, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 9},
        {"nothing new", 100, 104, 104, false, 0, {}, 104},
        {"start at end", 100, 199, 0, false, 1, {}, 199},
    };
    for (const v6_case& c : cases) {
        SCOPED_TRACE(c.what);
        eventlog6_session session;
        auto log = v6_log(c.first, c.last);
        log->numbering_restarted = c.restarted;
        scripted_v6* raw = log.get();
        session.source = std::move(log);
        uint64_t lastlogsize = c.lastlogsize;
        ASSERT_EQ(0, initialize_eventlog6(session, "Application", lastlogsize));
        EXPECT_EQ(c.first, session.first_id);
        EXPECT_EQ(c.last + 1, session.last_id);
        EXPECT_EQ(c.ids, read_all(session, lastlogsize, c.start_at_end));
        EXPECT_EQ(c.lastlogsize_after, lastlogsize);
        finalize_eventlog6(session);
        finalize_eventlog6(session);
        EXPECT_EQ(1, raw->closes);
    }
}

// A collector's log holds the numbers of other computers: the newest comes
// from the log, not from the first number and the count.
TEST(Eventlog6, NumbersWithGaps) {
    const std::vector<uint64_t> ids = {1, 2, 3, 1000, 1001, 5000};
    struct gap_case {
        const char* what;
        uint64_t lastlogsize;
        int start_at_end;
        std::vector<uint64_t> read;
        uint64_t lastlogsize_after;
    };
    const gap_case cases[] = {
        {"from the start", 0, 0, {1, 2, 3, 1000, 1001, 5000}, 5000},
        {"across the first gap", 3, 0, {1000, 1001, 5000}, 5000},
        {"the newest only", 1001, 0, {5000}, 5000},
        {"position inside a gap", 2000, 0, {5000}, 5000},
        {"nothing new", 5000, 0, {}, 5000},
        {"start at end", 0, 1, {}, 5000},
    };
    for (const gap_case& c : cases) {
        SCOPED_TRACE(c.what);
        auto log = std::make_unique<scripted_v6>();
        for (uint64_t id : ids) log->entries.push_back({id});
        log->knows_newest = true;
        eventlog6_session session;
        session.source = std::move(log);
        uint64_t lastlogsize = c.lastlogsize;
        ASSERT_EQ(0, initialize_eventlog6(session, "ForwardedEvents", lastlogsize));
        EXPECT_EQ(5001u, session.last_id);
        EXPECT_EQ(c.read, read_all(session, lastlogsize, c.start_at_end));
        EXPECT_EQ(c.lastlogsize_after, lastlogsize);
        finalize_eventlog6(session);
    }
}

TEST(Eventlog6, EmptyLogAndFailures) {
    eventlog6_session session;
    session.source = std::make_unique<scripted_v6>();
    uint64_t lastlogsize = 77;
    ASSERT_EQ(0, initialize_eventlog6(session, "Application", lastlogsize));
    EXPECT_EQ(1u, session.first_id);
    EXPECT_EQ(1u, session.last_id);
    EXPECT_EQ(0u, lastlogsize);
    EXPECT_TRUE(read_all(session, lastlogsize).empty());
    finalize_eventlog6(session);

    for (int which = 0; which < 3; ++which) {
        SCOPED_TRACE(which);
        eventlog6_session failing;
        auto log = v6_log(1, 3);
        log->open_fails = which == 0;
        log->query_fails = which == 1;
        failing.source = std::move(log);
        uint64_t position = 2;
        int rc = initialize_eventlog6(failing, which == 2 ? "" : "Application", position);
        EXPECT_EQ(-1, rc);
        EXPECT_EQ(2u, position);
        finalize_eventlog6(failing);
    }
}

TEST(Eventlog6, UnreadableRecords) {
    eventlog6_session session;
    auto log = v6_log(10, 14);
    log->entries[1].readable = false;  // 11
    log->entries[2].readable = false;  // 12
    session.source = std::move(log);
    uint64_t lastlogsize = 10;
    ASSERT_EQ(0, initialize_eventlog6(session, "Application", lastlogsize));
    EXPECT_EQ((std::vector<uint64_t>{13, 14}), read_all(session, lastlogsize));

    // Nothing after the position can be read: a failure, and the position stays.
    eventlog6_session dead;
    auto none = v6_log(10, 12);
    for (auto& e : none->entries) e.readable = false;
    dead.source = std::move(none);
    lastlogsize = 9;
    ASSERT_EQ(0, initialize_eventlog6(dead, "Application", lastlogsize));
    eventlog_event event;
    EXPECT_EQ(-1, process_eventlog6(dead, "Application", lastlogsize, event, 0));
    EXPECT_EQ(9u, lastlogsize);
}

TEST(Eventlog6, RecordFields) {
    eventlog6_session session;
    auto log = v6_log(7, 8);
    log->entries[1].has_message = false;  // a provider without metadata
    log->reported_count = 1;              // record 8 arrives during the check
    scripted_v6* raw = log.get();
    session.source = std::move(log);
    uint64_t lastlogsize = 0;
    ASSERT_EQ(0, initialize_eventlog6(session, "Application", lastlogsize));
    eventlog_event event;
    ASSERT_EQ(0, process_eventlog6(session, "Application", lastlogsize, event, 0));
    EXPECT_EQ("message 7", event.message.value_or(""));
    EXPECT_EQ(2007, event.timestamp);
    EXPECT_EQ(70u, event.event_id);
    EXPECT_EQ("Prov", event.source);
    EXPECT_EQ(0u, event.keywords);  // only the audit bits are kept
    ASSERT_EQ(0, process_eventlog6(session, "Application", lastlogsize, event, 0));
    EXPECT_FALSE(event.message.has_value());
    EXPECT_EQ(7u, lastlogsize);
    finalize_eventlog6(session);

    // The next check reads it, with the description for a missing message.
    raw->reported_count = 0;
    eventlog6_session next;
    next.source = std::move(session.source);
    ASSERT_EQ(0, initialize_eventlog6(next, "Application", lastlogsize));
    ASSERT_EQ(0, process_eventlog6(next, "Application", lastlogsize, event, 0));
    EXPECT_EQ(8u, lastlogsize);
    EXPECT_EQ(
        "The description for Event ID:80 in Source:'Prov' cannot be found. Either the component that raises this "
        "event is not installed on your local computer or the installation is corrupted. You can install or repair "
        "the component on the local computer. If the event originated on another computer, the display information "
        "had to be saved with the event. The following information was included with the event: a; c",
        event.message.value_or(""));
    finalize_eventlog6(next);
}

TEST(EventlogSeverity, CodesAndNames) {
    struct {
        uint16_t type;
        int code;
    } classic[] = {{0, 1}, {4, 1}, {1, 4}, {2, 2}, {8, 8}, {16, 7}, {32, 32}};
    for (auto& c : classic) EXPECT_EQ(c.code, classic_severity_code(c.type)) << c.type;
    struct {
        uint16_t level;
        uint64_t keywords;
        int code;
    } v6[] = {{1, 0, 9},
              {2, 0, 4},
              {3, 0, 2},
              {5, 0, 10},
              {4, 0, 1},
              {0, EVENTLOG_KEYWORD_AUDIT_FAILURE | EVENTLOG_KEYWORD_AUDIT_SUCCESS, 7},
              {4, EVENTLOG_KEYWORD_AUDIT_SUCCESS, 8},
              {5, EVENTLOG_KEYWORD_AUDIT_FAILURE, 10},
              {6, 0, 6}};
    for (auto& c : v6) EXPECT_EQ(c.code, eventlog6_severity_code(c.level, c.keywords)) << c.level;
    EXPECT_STREQ("Failure Audit", eventlog_severity_name(7));
    EXPECT_STREQ("Critical", eventlog_severity_name(9));
    EXPECT_STREQ("Verbose", eventlog_severity_name(10));
    EXPECT_STREQ("", eventlog_severity_name(6));
}

// The eventlog[] branch over scripted readers.
scripted_v6* current_v6 = nullptr;
scripted_classic* current_classic = nullptr;
struct forwarding_v6 : eventlog6_source {
    bool open(const std::string& n, std::optional<uint64_t>& f, uint64_t& c) override {
        return current_v6->open(n, f, c);
    }
    bool query(const std::string& n, uint64_t a) override { return current_v6->query(n, a); }
    bool next(eventlog6_raw_record& r) override { return current_v6->next(r); }
    void close() override { current_v6->close(); }
    bool restarted() const override { return current_v6->restarted(); }
};

class EventlogCheck : public ::testing::Test {
protected:
    void SetUp() override {
        ctx.host = "127.0.0.1";
        ctx.port = 9;  // nothing listens: uploads fail at once
        agent_config().buffer_send = 3600;
        agent_config().hostname = "h";
        agent_config().max_lines_per_second = 100;
        init_value_buffer(ctx.buffer, 100, static_cast<int>(time(nullptr)));
        log = v6_log(1, 6);
        current_v6 = log.get();
        readers.classic = false;
        readers.make_eventlog6 = [] { return std::unique_ptr<eventlog6_source>(new forwarding_v6); };
        readers.make_classic = [] { return std::unique_ptr<classic_eventlog_source>(); };
    }
    active_metric& item(const std::string& key, uint64_t lastlogsize = 0) {
        add_check(ctx.list, key, key, 1, lastlogsize, 0);
        return ctx.list.metrics.back();
    }
    std::vector<std::string> values() const {
        std::vector<std::string> out;
        for (const buffer_element& e : ctx.buffer.data) out.push_back(e.value);
        return out;
    }
    active_context ctx;
    std::unique_ptr<scripted_v6> log;
    eventlog_readers readers;
};

TEST_F(EventlogCheck, FiltersAndStoresWithFields) {
    log->entries[1].level = 2;                                     // 2: Error
    log->entries[3].keywords = EVENTLOG_KEYWORD_AUDIT_FAILURE;     // 4: Failure Audit
    active_metric& m = item("eventlog[Application,,\"error|failure audit\",,,,all]");
    ASSERT_TRUE(process_eventlog_check(ctx, m, readers));
    EXPECT_EQ((std::vector<std::string>{"message 2", "message 4"}), values());
    EXPECT_EQ(6u, m.lastlogsize);  // unmatched records move the position too
    EXPECT_EQ(0, m.state);
    const buffer_element& e = (*std::next(ctx.buffer.data.begin(), 1));
    EXPECT_EQ(4u, e.lastlogsize);
    EXPECT_EQ(7, e.severity);
    EXPECT_EQ("Prov", e.source.value_or(""));
    EXPECT_EQ(40, e.event_id);
    EXPECT_EQ(2004, e.timestamp);
    EXPECT_EQ(1, e.persistent);

    // Message, source and identifier patterns; the identifier as decimal text.
    active_metric& n = item("eventlog[Application,\"^message [0-9]$\",,^prov$,^[35]0$]");
    ASSERT_TRUE(process_eventlog_check(ctx, n, readers));
    EXPECT_EQ((std::vector<std::string>{"message 2", "message 4", "message 3", "message 5"}), values());
}

TEST_F(EventlogCheck, StartAtEndAndBudget) {
    active_metric& skip = item("eventlog[Application,,,,,,skip]");
    ASSERT_EQ(1, skip.start_at_end);
    ASSERT_TRUE(process_eventlog_check(ctx, skip, readers));
    EXPECT_TRUE(values().empty());
    EXPECT_EQ(6u, skip.lastlogsize);
    EXPECT_EQ(0, skip.start_at_end);

    // maxlines 2 with refresh 1: two values a pass.
    active_metric& m = item("eventlog[Application,,,,,2]");
    ASSERT_TRUE(process_eventlog_check(ctx, m, readers));
    EXPECT_EQ(2u, values().size());
    EXPECT_EQ(2u, m.lastlogsize);
    ASSERT_TRUE(process_eventlog_check(ctx, m, readers));
    EXPECT_EQ(4u, m.lastlogsize);
}

TEST_F(EventlogCheck, RefusedValueIsReadAgain) {
    init_value_buffer(ctx.buffer, 6, static_cast<int>(time(nullptr)));  // room for 3 persistent values
    active_metric& m = item("eventlog[Application]", 1);
    EXPECT_FALSE(process_eventlog_check(ctx, m, readers));
    EXPECT_EQ(4u, m.lastlogsize);
    EXPECT_EQ((std::vector<std::string>{"message 2", "message 3", "message 4"}), values());
    buffer_clear(ctx.buffer, static_cast<int>(time(nullptr)));
    EXPECT_TRUE(process_eventlog_check(ctx, m, readers));
    EXPECT_EQ((std::vector<std::string>{"message 5", "message 6"}), values());
    EXPECT_EQ(6u, m.lastlogsize);
}

TEST_F(EventlogCheck, BadKeysAndReaderFailures) {
    const char* keys[] = {"eventlog[]", "eventlog[Application,,,,,0]", "eventlog[Application,,,,,1001]",
                          "eventlog[Application,,,,,,fast]", "eventlog[a,b,c,d,e,1,all,x]", "eventlog[\"a]"};
    for (const char* key : keys) {
        SCOPED_TRACE(key);
        active_metric& m = item(key, 3);
        ASSERT_TRUE(process_eventlog_check(ctx, m, readers));
        EXPECT_EQ(1, m.state);
        ASSERT_FALSE(ctx.buffer.data.empty());
        EXPECT_EQ("KVR_NOTSUPPORTED", ctx.buffer.data.back().value);
        EXPECT_EQ(1, ctx.buffer.data.back().state);
        EXPECT_EQ(3u, ctx.buffer.data.back().lastlogsize);
    }
    // The newer interface cannot be loaded, or the log cannot be opened.
    size_t stored = ctx.buffer.data.size();
    readers.make_eventlog6 = [] { return std::unique_ptr<eventlog6_source>(); };
    active_metric& a = item("eventlog[System]", 2);
    ASSERT_TRUE(process_eventlog_check(ctx, a, readers));
    EXPECT_EQ(1, a.state);
    readers.make_eventlog6 = [] { return std::unique_ptr<eventlog6_source>(new forwarding_v6); };
    log->open_fails = true;
    active_metric& b = item("eventlog[Other]", 2);
    ASSERT_TRUE(process_eventlog_check(ctx, b, readers));
    EXPECT_EQ(1, b.state);
    EXPECT_EQ(2u, b.lastlogsize);
    EXPECT_EQ(stored + 2, ctx.buffer.data.size());
}

TEST_F(EventlogCheck, ClassicInterface) {
    static scripted_classic classic;
    classic.oldest = 100;
    classic.count = 5;
    current_classic = &classic;
    readers.classic = true;
    readers.make_classic = [] {
        struct forward : classic_eventlog_source {
            bool open(const std::string& n, uint64_t& o, uint64_t& c, std::string& e) override {
                return current_classic->open(n, o, c, e);
            }
            bool read(uint32_t n, classic_raw_record& r, std::string& e) override {
                return current_classic->read(n, r, e);
            }
            void message_files(const std::string& l, const std::string& s, std::string& e,
                               std::string& p) override {
                current_classic->message_files(l, s, e, p);
            }
            void* load_message_file(const std::string& p) override { return current_classic->load_message_file(p); }
            std::optional<std::string> format_message(void* f, uint32_t id,
                                                      const std::vector<std::string>* s) override {
                return current_classic->format_message(f, id, s);
            }
            void free_message_file(void* f) override { current_classic->free_message_file(f); }
            void close() override { current_classic->close(); }
        };
        return std::unique_ptr<classic_eventlog_source>(new forward);
    };
    // Record 102 has type 0 (Information), 103 type 1 (Error), 104 type 2 (Warning); names match in any case.
    active_metric& m = item("eventlog[Application,,^(warning|INFORMATION)$]", 101);
    ASSERT_TRUE(process_eventlog_check(ctx, m, readers));
    ASSERT_EQ(2u, ctx.buffer.data.size());
    EXPECT_EQ(1, (*std::next(ctx.buffer.data.begin(), 0)).severity);
    EXPECT_EQ(102u, (*std::next(ctx.buffer.data.begin(), 0)).lastlogsize);
    EXPECT_EQ(2, (*std::next(ctx.buffer.data.begin(), 1)).severity);
    EXPECT_EQ(104u, m.lastlogsize);
    EXPECT_EQ(classic.open_count, classic.close_count);
}

}  // namespace
