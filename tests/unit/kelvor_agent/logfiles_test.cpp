#include "kelvor_agent/logfiles/logfiles.h"

#include <gtest/gtest.h>

#include "kelvor_agent/log_dir_fixture.h"

#include <cerrno>
#include <cinttypes>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "kvrbase/file.h"
#include "kvrlog/log.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

struct sent_value {
    std::string value;
    uint64_t lastlogsize;
};

// A value buffer stand-in: keeps what it is given and refuses the n-th offer.
struct test_sink {
    std::vector<sent_value> stored;
    int offers = 0;
    int refuse_offer = 0;  // 1-based; 0 never refuses
    // The modification time of the last offer, for the test of what the sink receives.
    bool has_mtime = false;
    int mtime = 0;

    static int send(void* context, const log_record& record) {
        auto* self = static_cast<test_sink*>(context);
        self->has_mtime = record.mtime != nullptr;
        self->mtime = record.mtime != nullptr ? *record.mtime : 0;
        if (++self->offers == self->refuse_offer) return -1;
        self->stored.push_back({record.value, record.lastlogsize});
        return 0;
    }
    log_value_sink as_sink() { return log_value_sink{&test_sink::send, this}; }
    std::vector<std::string> values() const {
        std::vector<std::string> out;
        for (const auto& v : stored) out.push_back(v.value);
        return out;
    }
};

// What the active check keeps for a log item between calls.
struct log_state {
    uint64_t lastlogsize = 0;
    unsigned char start_at_end = 0;
    int in_long_record = 0;
    int incomplete = 0;
    std::string error;
};

struct read_options {
    const char* encoding = "";
    const char* pattern = "";
    const char* output_template = nullptr;
    int analyse_budget = 10000;
    int send_budget = 10000;
    const global_regexp_list* regexps = nullptr;
    int* mtime = nullptr;
    bool skip_before_match = true;
};

int read_log(const std::string& path, log_state& state, test_sink& sink, const read_options& o = {}) {
    log_reading reading;
    reading.options = log_read_options{o.encoding, o.regexps, o.pattern, o.output_template};
    reading.options.skip_before_match = o.skip_before_match;
    reading.analyse_budget = o.analyse_budget;
    reading.send_budget = o.send_budget;
    reading.sink = sink.as_sink();
    log_position position;
    position.lastlogsize = state.lastlogsize;
    position.start_at_end = state.start_at_end;
    position.in_long_record = state.in_long_record;
    if (o.mtime != nullptr) position.mtime = *o.mtime;
    int rc = process_log(path.c_str(), position, o.mtime != nullptr, &state.incomplete, reading, &state.error);
    state.lastlogsize = position.lastlogsize;
    state.start_at_end = position.start_at_end;
    state.in_long_record = position.in_long_record;
    if (o.mtime != nullptr) *o.mtime = position.mtime;
    return rc;
}

// UTF-8 text in the byte form of an encoding the test files use.
std::string encode(const std::string& utf8, const std::string& encoding) {
    if (encoding.empty() || encoding == "UTF-8") return utf8;
    std::vector<uint32_t> points;
    for (size_t i = 0; i < utf8.size();) {
        auto c = static_cast<unsigned char>(utf8[i]);
        size_t n = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
        uint32_t cp = n == 1 ? c : c & (0x7f >> n);
        for (size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3f);
        points.push_back(cp);
        i += n;
    }
    std::string out;
    auto put16 = [&](uint32_t u, bool big) {
        out += static_cast<char>(big ? u >> 8 : u & 0xff);
        out += static_cast<char>(big ? u & 0xff : u >> 8);
    };
    for (uint32_t cp : points) {
        if (encoding == "UTF-16" || encoding == "UNICODEFFFE") {
            bool big = encoding == "UNICODEFFFE";
            if (cp >= 0x10000) {
                put16(0xd800 + ((cp - 0x10000) >> 10), big);
                put16(0xdc00 + ((cp - 0x10000) & 0x3ff), big);
            } else {
                put16(cp, big);
            }
        } else {
            bool big = encoding == "UTF-32BE";
            for (int k = 0; k < 4; ++k) out += static_cast<char>(cp >> (big ? 24 - 8 * k : 8 * k));
        }
    }
    return out;
}

class LogRead : public log_dir_fixture {
protected:
    LogRead() : log_dir_fixture("kvr_logread_") {}
    std::string read_text(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST_F(LogRead, SplitsRecordsInEveryEncoding) {
    const std::vector<std::string> lines = {"first line", "zweite Zeile \xc3\xbc", "", "\xe6\x97\xa5\xe6\x9c\xac",
                                            "last"};
    for (const char* encoding : {"", "UTF-8", "UTF-16", "UNICODEFFFE", "UTF-32", "UTF-32BE"}) {
        for (const char* line_end : {"\n", "\r\n"}) {
            for (bool last_ended : {true, false}) {
                SCOPED_TRACE(std::string("encoding '") + encoding + "' line end " +
                             (line_end[1] ? "CR LF" : "LF") + (last_ended ? "" : ", last line open"));
                std::string contents;
                std::vector<uint64_t> ends;
                for (size_t i = 0; i < lines.size(); ++i) {
                    contents += encode(lines[i], encoding);
                    if (i + 1 < lines.size() || last_ended) contents += encode(line_end, encoding);
                    ends.push_back(contents.size());
                }
                std::string file = write("split.log", contents);
                log_state state;
                test_sink sink;
                ASSERT_EQ(0, read_log(file, state, sink, {.encoding = encoding})) << state.error;

                std::vector<std::string> expected(lines.begin(), lines.end() - (last_ended ? 0 : 1));
                EXPECT_EQ(expected, sink.values());
                for (size_t i = 0; i < sink.stored.size(); ++i) EXPECT_EQ(ends[i], sink.stored[i].lastlogsize);
                uint64_t unread_from = last_ended ? contents.size() : ends[lines.size() - 2];
                EXPECT_EQ(unread_from, state.lastlogsize);
                EXPECT_EQ(last_ended ? 0 : 1, state.incomplete);

                // The open last line is sent once its line end is written.
                if (!last_ended) {
                    write("split.log", encode(line_end, encoding), true);
                    test_sink later;
                    ASSERT_EQ(0, read_log(file, state, later, {.encoding = encoding}));
                    EXPECT_EQ(std::vector<std::string>{"last"}, later.values());
                    EXPECT_EQ(0, state.incomplete);
                }
            }
        }
    }
}

TEST_F(LogRead, SingleByteLineEnds) {
    // 'a' CR LF 'b' LF 'c': two records, 'c' waits with the position at its byte.
    std::string file = write("ends.log", "a\r\nb\nc");
    log_state state;
    test_sink sink;
    ASSERT_EQ(0, read_log(file, state, sink));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), sink.values());
    EXPECT_EQ(5u, state.lastlogsize);
    EXPECT_EQ(1, state.incomplete);
    // A lone CR ends a record too.
    write("ends.log", "\rd\r", true);
    test_sink more;
    ASSERT_EQ(0, read_log(file, state, more));
    EXPECT_EQ((std::vector<std::string>{"c", "d"}), more.values());
    EXPECT_EQ(9u, state.lastlogsize);
    EXPECT_EQ(0, state.incomplete);
}

TEST_F(LogRead, RecordsAcrossTheBufferBoundary) {
    for (const char* encoding : {"", "UTF-16"}) {
        SCOPED_TRACE(encoding);
        // 1,000-byte records: the one from 262,000 to 263,000 straddles the first read.
        std::string contents;
        std::vector<std::string> lines;
        for (int i = 0; i < 400; ++i) {
            char head[32];
            std::snprintf(head, sizeof(head), "record %04d ", i);
            lines.push_back(head + std::string(strlen(encoding) ? 499 - strlen(head) : 999 - strlen(head), '.'));
            contents += encode(lines.back() + "\n", encoding);
        }
        ASSERT_EQ(400000u, contents.size());
        std::string file = write("boundary.log", contents);
        log_state state;
        test_sink sink;
        ASSERT_EQ(0, read_log(file, state, sink, {.encoding = encoding}));
        ASSERT_EQ(400u, sink.stored.size());
        for (size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i] == sink.stored[i].value) << "record " << i;
        EXPECT_EQ(263000u, sink.stored[262].lastlogsize);
        EXPECT_EQ(400000u, state.lastlogsize);
        EXPECT_EQ(0, state.incomplete);
    }
}

TEST_F(LogRead, CrLfSplitByTheBufferEnd) {
    // The CR of "B" CR LF is the last byte (or unit) of the first read: the LF that
    // begins the next read belongs to it and makes no empty record.
    for (const char* encoding : {"", "UTF-16"}) {
        SCOPED_TRACE(encoding);
        size_t width = std::string(encoding).empty() ? 1 : 2;
        std::string a(100, 'a');
        std::string b(LOG_READ_BUFFER_SIZE / width - (a.size() + 2) - 1, 'b');
        std::string contents = encode(a + "\r\n" + b + "\r\n" + "c\r\n", encoding);
        ASSERT_EQ(encode("\r", encoding), contents.substr(LOG_READ_BUFFER_SIZE - width, width));
        std::string file = write("crlf.log", contents);
        log_state state;
        test_sink sink;
        ASSERT_EQ(0, read_log(file, state, sink, {.encoding = encoding}));
        std::vector<size_t> sizes;
        for (const auto& v : sink.stored) sizes.push_back(v.value.size());
        ASSERT_EQ((std::vector<size_t>{a.size(), b.size(), 1}), sizes);
        EXPECT_TRUE(sink.stored[0].value == a && sink.stored[1].value == b && sink.stored[2].value == "c");
        EXPECT_EQ(contents.size(), state.lastlogsize);
        EXPECT_EQ(0, state.incomplete);
    }
}

TEST_F(LogRead, RecordLongerThanTheBuffer) {
    std::string log = path("agent.log");
    log_open(LOG_TYPE_FILE, LOG_LEVEL_WARNING, log.c_str(), 0, nullptr);
    std::string long_record(300000, 'x');
    std::string file = write("long.log", "first\n" + long_record + "\nnext\n");
    log_state state;
    test_sink sink;
    ASSERT_EQ(0, read_log(file, state, sink));
    ASSERT_EQ(3u, sink.stored.size());
    EXPECT_EQ("first", sink.stored[0].value);
    EXPECT_TRUE(sink.stored[1].value == std::string(LOG_READ_BUFFER_SIZE, 'x')) << sink.stored[1].value.size();
    EXPECT_EQ(6u + LOG_READ_BUFFER_SIZE, sink.stored[1].lastlogsize);
    EXPECT_EQ("next", sink.stored[2].value);
    EXPECT_EQ(6u + 300001u + 5u, state.lastlogsize);
    EXPECT_EQ(0, state.in_long_record);
    log_close(nullptr);
    std::string logged = read_text(log);
    EXPECT_EQ(1u, count_of(logged, "Logfile contains a large record: \"" + std::string(64, 'x') +
                                       "\" (showing only the first 64 characters). Only the first 256 kB will be "
                                       "analyzed, the rest will be ignored while Kelvor agent is running."))
        << logged;
}

TEST_F(LogRead, LargeRecordWarningKeepsWholeCharacters) {
    // 63 ASCII bytes and then two-byte characters: the 64th byte would cut one.
    std::string log = path("agent.log");
    log_open(LOG_TYPE_FILE, LOG_LEVEL_WARNING, log.c_str(), 0, nullptr);
    std::string record = std::string(63, 'a');
    while (record.size() < LOG_READ_BUFFER_SIZE + 10) record += "\xc3\xa9";
    std::string file = write("wide.log", record + "\n");
    log_state state;
    test_sink sink;
    ASSERT_EQ(0, read_log(file, state, sink, {.encoding = "UTF-8"}));
    log_close(nullptr);
    std::string logged = read_text(log);
    EXPECT_NE(std::string::npos, logged.find("large record: \"" + std::string(63, 'a') + "\" (showing")) << logged;
}

TEST_F(LogRead, LongRecordSkippedAcrossChecks) {
    // 600,000 bytes without a line end yet: the first 256 KiB are sent, the rest is
    // skipped while it is written, and the record after it is read normally.
    std::string file = write("growing.log", "first\n" + std::string(600000, 'y'));
    log_state state;
    test_sink sink;
    ASSERT_EQ(0, read_log(file, state, sink));
    EXPECT_EQ(2u, sink.stored.size());
    EXPECT_EQ(1, state.in_long_record);
    EXPECT_EQ(1, state.incomplete);
    EXPECT_EQ(6u + 2 * LOG_READ_BUFFER_SIZE, state.lastlogsize);

    ASSERT_EQ(0, read_log(file, state, sink));  // nothing new: no record end yet
    EXPECT_EQ(2u, sink.stored.size());
    EXPECT_EQ(1, state.in_long_record);

    write("growing.log", "yyy\nnext\n", true);
    ASSERT_EQ(0, read_log(file, state, sink));
    ASSERT_EQ(3u, sink.stored.size());
    EXPECT_EQ("next", sink.stored[2].value);
    EXPECT_EQ(0, state.in_long_record);
    EXPECT_EQ(0, state.incomplete);
    EXPECT_EQ(6u + 600003u + 1u + 5u, state.lastlogsize);
}

TEST_F(LogRead, StartingPoint) {
    std::string lines;
    for (int i = 0; i < 100; ++i) lines += "line " + std::to_string(1000 + i) + "\n";
    ASSERT_EQ(1000u, lines.size());
    std::string file = write("start.log", lines);

    // A position beyond the end of a shrunken file restarts at 0.
    log_state truncated;
    truncated.lastlogsize = 5000;
    test_sink all;
    ASSERT_EQ(0, read_log(file, truncated, all));
    EXPECT_EQ(100u, all.stored.size());
    EXPECT_EQ(1000u, truncated.lastlogsize);

    // start_at_end skips what is there and is then cleared; new lines are read.
    log_state at_end;
    at_end.start_at_end = 1;
    test_sink none;
    ASSERT_EQ(0, read_log(file, at_end, none));
    EXPECT_TRUE(none.stored.empty());
    EXPECT_EQ(1000u, at_end.lastlogsize);
    EXPECT_EQ(0, at_end.start_at_end);
    write("start.log", "new line\n", true);
    ASSERT_EQ(0, read_log(file, at_end, none));
    EXPECT_EQ(std::vector<std::string>{"new line"}, none.values());
}

TEST_F(LogRead, Budgets) {
    const struct {
        const char* name;
        int analyse_budget, send_budget;
        const char* pattern;
        size_t sent;
        uint64_t position;
    } cases[] = {
        {"one value may be sent", 100, 1, "match", 1, 8},
        {"two records may be analysed", 2, 100, "nothing", 0, 16},
        {"analysing stops before sending", 3, 2, "match [13]", 2, 24},
        {"no analysis at all", 0, 100, "", 0, 0},
        {"nothing may be sent", 100, 0, "", 0, 0},
    };
    std::string file = write("budget.log", "match 1\nmatch 2\nmatch 3\nmatch 4\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_state state;
        test_sink sink;
        ASSERT_EQ(0, read_log(file, state, sink,
                              {.pattern = c.pattern, .analyse_budget = c.analyse_budget, .send_budget = c.send_budget}));
        EXPECT_EQ(c.sent, sink.stored.size());
        EXPECT_EQ(c.position, state.lastlogsize);
    }
}

TEST_F(LogRead, RefusedValueIsSentByTheNextCall) {
    std::string file = write("refuse.log", "v1\nv2\nskip\nv3\nv4\n");
    log_state state;
    test_sink sink;
    sink.refuse_offer = 3;
    ASSERT_EQ(0, read_log(file, state, sink, {.pattern = "^v"}));
    EXPECT_EQ((std::vector<std::string>{"v1", "v2"}), sink.values());
    EXPECT_EQ(3, sink.offers);
    EXPECT_EQ(11u, state.lastlogsize);  // the start of "v3"

    sink.refuse_offer = 0;
    ASSERT_EQ(0, read_log(file, state, sink, {.pattern = "^v"}));
    EXPECT_EQ((std::vector<std::string>{"v1", "v2", "v3", "v4"}), sink.values());
    EXPECT_EQ(17u, state.lastlogsize);
}

TEST_F(LogRead, PatternsAndTemplates) {
    global_regexp_list regexps;
    add_global_regexp(regexps, "errs", "error", EXPR_SUBSTRING, ',', 1);
    add_global_regexp(regexps, "errs", "debug", EXPR_NO_SUBSTRING, ',', 1);
    const struct {
        const char* encoding;
        const char* pattern;
        const char* output_template;
        std::vector<std::string> values;
    } cases[] = {
        {"", "error ([0-9]+)", "\\1", {"42", "9"}},
        {"", "error", nullptr, {"error 42 disk", "error 9 debug"}},
        {"", "@errs", nullptr, {"error 42 disk"}},
        {"", "@nobody", nullptr, {}},
        {"UTF-16", "Gr\xc3\xbc\xc3\x9f" "e (.*)$", "<\\1>", {"<aus K\xc3\xb6ln>"}},
        {"UTF-16", "^ERROR", "", {"ERROR 7"}},
    };
    std::string text = "ok 1\nerror 42 disk\nERROR 7\nerror 9 debug\nGr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.encoding) + " " + c.pattern);
        std::string file = write("pattern.log", encode(text, c.encoding));
        log_state state;
        test_sink sink;
        ASSERT_EQ(0, read_log(file, state, sink,
                              {.encoding = c.encoding, .pattern = c.pattern, .output_template = c.output_template,
                               .regexps = &regexps}));
        EXPECT_EQ(c.values, sink.values());
        EXPECT_EQ(encode(text, c.encoding).size(), state.lastlogsize);
    }
}

TEST_F(LogRead, WhatTheSinkReceives) {
    std::string file = write("fields.log", "one\n");
    kvr_stat_t status;
    ASSERT_EQ(0, stat_utf8(file.c_str(), &status));
    log_state state;
    test_sink sink;
    int mtime = 0;
    ASSERT_EQ(0, read_log(file, state, sink, {.mtime = &mtime}));
    EXPECT_EQ(static_cast<int>(status.st_mtime), mtime);
    EXPECT_TRUE(sink.has_mtime);
    EXPECT_EQ(mtime, sink.mtime);

    log_state plain;
    ASSERT_EQ(0, read_log(file, plain, sink));
    EXPECT_FALSE(sink.has_mtime);  // log[]: no modification time
}

TEST_F(LogRead, DebugTrace) {
    std::string log = path("agent.log");
    log_open(LOG_TYPE_FILE, LOG_LEVEL_DEBUG, log.c_str(), 0, nullptr);
    std::string file = write("trace.log", "abc\n");
    log_state state;
    state.start_at_end = 1;
    test_sink sink;
    int mtime = 0;
    ASSERT_EQ(0, read_log(file, state, sink, {.mtime = &mtime}));
    log_close(nullptr);
    std::string logged = read_text(log);
    EXPECT_NE(std::string::npos, logged.find("In process_log() filename:'" + file + "' lastlogsize:0 mtime:0"))
        << logged;
    EXPECT_NE(std::string::npos, logged.find("skipping old data in filename:'" + file + "' to lastlogsize:4"));
    EXPECT_NE(std::string::npos, logged.find("End of process_log() filename:'" + file + "' lastlogsize:4 mtime:" +
                                             std::to_string(mtime) + " ret:SUCCEED"));
}

TEST_F(LogRead, Errors) {
    std::string missing = path("missing.log");
    std::string directory = path("subdir");
    std::filesystem::create_directories(directory);
    const struct {
        std::string file;
        std::string error;
    } cases[] = {
        {missing, "Cannot obtain information for file \"" + missing + "\": " + errno_text(ENOENT)},
        {directory, "Cannot open file \"" + directory + "\": " + errno_text(EISDIR)},
    };
    for (const auto& c : cases) {
        log_state state;
        state.lastlogsize = 0;
        test_sink sink;
        EXPECT_EQ(-1, read_log(c.file, state, sink));
        EXPECT_EQ(c.error, state.error);
        EXPECT_EQ(0u, state.lastlogsize);
        EXPECT_TRUE(sink.stored.empty());
    }
#ifndef _WIN32
    // A file that opens but cannot be read: this process's memory, read at address 0.
    {
        log_state state;
        state.lastlogsize = 1;  // its size shows as 0: not "nothing new", restart at 0
        state.in_long_record = 1;
        test_sink sink;
        EXPECT_EQ(-1, read_log("/proc/self/mem", state, sink));
        EXPECT_EQ(std::string("Cannot read from file: ") + errno_text(EIO), state.error);
        EXPECT_EQ(0u, state.lastlogsize);
        EXPECT_EQ(0, state.in_long_record);
    }
    // A FIFO put where a log was, with no writer: refused once open, not waited on.
    {
        std::string fifo = path("fifo.log");
        ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
        std::string error;
        EXPECT_EQ(-1, open_log_file(fifo.c_str(), &error));
        EXPECT_EQ("\"" + fifo + "\" is not a regular file.", error);
    }
#endif
    // An encoding nobody knows only means that the bytes are sent as they are.
    std::string file = write("latin1.log", "caf\xe9\nok\n");
    log_state state;
    test_sink sink;
    ASSERT_EQ(0, read_log(file, state, sink, {.encoding = "NO-SUCH-CHARSET"}));
    EXPECT_EQ((std::vector<std::string>{"caf\xe9", "ok"}), sink.values());
}

// Opening fails with the platform's "permission denied"; a file whose size is the
// position is not opened at all, so it gives no error.
std::string unreadable_result(const std::string& file, uint64_t position) {
    log_state state;
    state.lastlogsize = position;
    test_sink sink;
    int rc = read_log(file, state, sink);
    return std::to_string(rc) + " " + state.error + (sink.stored.empty() ? "" : " (values sent)");
}

TEST_F(LogRead, UnreadableFile) {
    std::string file = write("locked.log", "secret\n");
    std::string denied = "-1 Cannot open file \"" + file + "\": " + errno_text(EACCES);
#ifdef _WIN32
    // Held open without sharing, as a writer may hold its log.
    std::wstring wide = std::filesystem::path(file).wstring();
    HANDLE lock = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, lock);
    EXPECT_EQ(denied, unreadable_result(file, 0));
    EXPECT_EQ("0 ", unreadable_result(file, 7));
    CloseHandle(lock);
#else
    ASSERT_EQ(0, chmod(file.c_str(), 0));
    if (geteuid() != 0) {
        EXPECT_EQ(denied, unreadable_result(file, 0));
        EXPECT_EQ("0 ", unreadable_result(file, 7));
    } else {
        // Root reads everything: the check runs in a child that drops to "nobody".
        EXPECT_EXIT(
            {
                if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
                bool ok = unreadable_result(file, 0) == denied && unreadable_result(file, 7) == "0 ";
                _exit(ok ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
    }
#endif
}

}  // namespace

namespace {

// Everything a run of checks over one file shows: each call's outcome and state,
// and each value offered with its position.
std::string reading_trace(const std::string& file, read_options o, int refuse_offer) {
    std::ostringstream out;
    log_state state;
    test_sink sink;
    sink.refuse_offer = refuse_offer;
    for (int call = 0; call < 100; ++call) {
        uint64_t before = state.lastlogsize;
        int rc = read_log(file, state, sink, o);
        out << "call rc=" << rc << " pos=" << state.lastlogsize << " incomplete=" << state.incomplete
            << " long=" << state.in_long_record << " error=" << state.error << "\n";
        if (rc != 0 || (state.lastlogsize == before && sink.offers != refuse_offer)) break;
    }
    for (const auto& v : sink.stored) out << v.lastlogsize << " [" << v.value << "]\n";
    return out.str();
}

std::string numbered_lines(int count, int match_every, const std::string& end, size_t width) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        std::string line = "2026-12-22 01:02:03 line " + std::to_string(i) + " ";
        if (i % match_every == 0) line += (i % 2 != 0) ? "ERROR request timeout 30ms" : "an error, connection refused";
        else line += "INFO all is well, no mistake";
        if (line.size() < width) line.append(width - line.size(), '.');
        out += line + end;
    }
    return out;
}

}  // namespace

// Passing over the records before the first possible match sends the same values
// with the same positions, under every budget, refusal and way of ending records.
TEST_F(LogRead, SkippingToTheFirstPossibleMatchSendsTheSame) {
    using namespace std::string_view_literals;
    std::string long_record = std::string(LOG_READ_BUFFER_SIZE - 10, 'x') + " error in the tail";
    std::string cr_at_end = std::string(100, 'a') + "\r\n" +
                            std::string(LOG_READ_BUFFER_SIZE - 103 - 1 - 6, 'b') + " error\r\nerror c\r\n";
    const struct {
        const char* name;
        std::string contents;
    } files[] = {
        {"line feeds, an unfinished last record", numbered_lines(300, 7, "\n", 0) + "error without a line end"},
        {"CR LF", numbered_lines(200, 5, "\r\n", 0)},
        {"lone CR among line feeds", "a\rerror\r\n\nb error\rc\n" + numbered_lines(50, 9, "\n", 0) + "x\r\rerror\n"},
        {"records across reads", numbered_lines(700, 37, "\n", 1000)},
        {"record longer than a read", "error first\n" + long_record + "\nnext error\nlast\n"},
        {"CR LF split by the end of a read", cr_at_end},
        {"NUL before the literal", std::string("abc\0error\nerror\0x\nplain\nmistake\0ERROR 7\n"sv)},
        {"empty records", "\n\n\nerror\n\n\nerror"},
        {"no line end at all", "error and nothing more"},
    };
    global_regexp_list regexps;
    add_global_regexp(regexps, "nocase", "\\b(error|FATAL)\\b", EXPR_REGEX_TRUE, ',', 0);
    add_global_regexp(regexps, "two", "error", EXPR_REGEX_TRUE, ',', 1);
    add_global_regexp(regexps, "two", "refused", EXPR_REGEX_FALSE, ',', 1);
    add_global_regexp(regexps, "substring", "ERROR", EXPR_SUBSTRING, ',', 1);
    const struct {
        const char* pattern;
        const char* output_template;
    } patterns[] = {
        {"error", nullptr},
        {"\\berror\\b", nullptr},
        {"^.*ERROR.*timeout [0-9]+ms", "\\0"},
        {"err(or|no)", "\\1"},
        {"e", nullptr},
        {".*", nullptr},
        {"or$", nullptr},
        {"ERROR|FATAL", nullptr},
        {"[0-9]+ ", nullptr},
        {"^[a-z]+$", nullptr},
        {"mistake\\s2026", nullptr},
        {"x*", nullptr},
        {"e(", nullptr},
        {"@nocase", nullptr},
        {"@two", "\\0"},
        {"@substring", nullptr},
        {"@missing", nullptr},
    };
    const struct {
        int analyse, send, refuse;
    } budgets[] = {{10000, 10000, 0}, {7, 100, 0}, {100, 3, 0}, {10000, 10000, 3}, {1, 1, 2}};
    for (const auto& f : files) {
        std::string file = write("differential.log", f.contents);
        for (const auto& p : patterns) {
            for (const auto& b : budgets) {
                SCOPED_TRACE(std::string(f.name) + " / " + p.pattern + " / " + std::to_string(b.analyse) + "," +
                             std::to_string(b.send) + "," + std::to_string(b.refuse));
                read_options o{.pattern = p.pattern, .output_template = p.output_template, .analyse_budget = b.analyse,
                               .send_budget = b.send, .regexps = &regexps};
                std::string fast = reading_trace(file, o, b.refuse);
                o.skip_before_match = false;
                std::string every = reading_trace(file, o, b.refuse);
                ASSERT_EQ(every, fast);
            }
        }
    }
}
