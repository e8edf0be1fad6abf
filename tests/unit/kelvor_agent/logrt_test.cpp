#include "kelvor_agent/logfiles/logrt.h"

#include <gtest/gtest.h>

#include "kelvor_agent/log_dir_fixture.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kelvor_agent/active/active_logs.h"
#include "kelvor_agent/logfiles/logrt_platform.h"
#include "kelvor_agent/agent_config.h"
#include "kelvor_agent/thread_args.h"
#include "kvrcommon/md5.h"
#include "kvrlog/log.h"

namespace {

const std::string SEP(1, LOG_PATH_SEPARATOR);

struct recorded {
    std::string value;
    uint64_t lastlogsize;
    bool has_mtime;
};

// Keeps what it is given; refuses the n-th offer (1-based; 0 never).
struct recorder {
    std::vector<recorded> stored;
    int offers = 0;
    int refuse_offer = 0;
    std::function<void(const std::string&)> on_value;  // runs while the file is being read
    static int send(void* context, const log_record& record) {
        auto* self = static_cast<recorder*>(context);
        if (++self->offers == self->refuse_offer) return -1;
        self->stored.push_back({record.value, record.lastlogsize, record.mtime != nullptr});
        if (self->on_value) self->on_value(record.value);
        return 0;
    }
    std::vector<std::string> take() {
        std::vector<std::string> out;
        for (const auto& r : stored) out.push_back(r.value);
        stored.clear();
        return out;
    }
};

// What the active check keeps for one log item between checks.
struct item_state : log_position {
    int is_logrt = 1;
    std::string file;
    std::string error;
    int send_budget = 100000;
    bool hold = false;
    int max_held = 100;

    void check(recorder& sink) {
        error.clear();
        log_reading reading;
        reading.hold_files = hold;
        reading.max_held_files = max_held;
        reading.analyse_budget = 4 * send_budget;
        reading.send_budget = send_budget;
        reading.sink = log_value_sink{&recorder::send, &sink};
        process_logrt(is_logrt, file.c_str(), *this, reading, &error);
    }
};

using strings = std::vector<std::string>;

class LogRotation : public log_dir_fixture {
public:
    using log_dir_fixture::path;
    using log_dir_fixture::write;

protected:
    LogRotation() : log_dir_fixture("kvr_logrt_") {}
    std::string dir() const { return dir_.string() + SEP; }
    // Between the cases of a table that share the directory.
    void empty_dir() {
        for (const auto& e : std::filesystem::directory_iterator(dir_)) std::filesystem::remove_all(e.path());
    }

public:
    void set_mtime(const std::string& name, time_t t) {
        std::filesystem::last_write_time(
            path(name), std::chrono::file_clock::from_sys(std::chrono::system_clock::from_time_t(t)));
    }
    std::string capture_log() {
        std::string log = path("agent.log.txt");
        log_close(nullptr);
        log_open(LOG_TYPE_FILE, LOG_LEVEL_DEBUG, log.c_str(), 0, nullptr);
        return log;
    }
    std::string read_text(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    item_state logrt(const std::string& pattern) {
        item_state item;
        item.file = dir() + pattern;
        return item;
    }
};

TEST_F(LogRotation, SplitFilename) {
    write("app.log", "x\n");
    struct split_case {
        std::string path, directory, format, error;
    };
    const std::vector<split_case> cases = {
        {"", "", "", "Cannot split empty path."},
        {dir(), "", "", "Cannot split path by \"" + SEP + "\"."},
        {dir() + "app\\.log", dir(), "app\\.log", ""},
        // The separator may appear inside the pattern: the directory is the longest
        // existing one.
        {dir() + "app\\.log" + SEP + "[0-9]", dir(), "app\\.log" + SEP + "[0-9]", ""},
        {dir() + "nosuch" + SEP + "more" + SEP + "x", dir(), "nosuch" + SEP + "more" + SEP + "x", ""},
        {"app.log", "", "", "Non-existing disk or directory."},
        {dir() + std::string(300, 'd') + SEP + "x", "", "", "Directory path is too long."},
    };
    for (const split_case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string directory, format, error;
        int rc = split_filename(c.path.c_str(), &directory, &format, &error);
        EXPECT_EQ(c.error.empty() ? 0 : -1, rc);
        EXPECT_EQ(c.error, error);
        EXPECT_EQ(c.directory, directory);
        EXPECT_EQ(c.format, format);
    }
}

TEST_F(LogRotation, ListOrderIsMtimeThenNameDescending) {
    std::string log = capture_log();
    std::vector<logfile_entry> list;
    auto add = [&](const char* name, int mtime, int size) {
        kvr_stat_t status{};
        status.st_mtime = mtime;
        status.st_size = size;
        add_logfile(list, name, status);
    };
    add("app.log.1", 100, 1);
    add("app.log", 200, 2);
    add("app.log.2", 100, 3);
    add("app.log.0", 50, 4);
    add("app.log.1", 100, 5);  // already listed
    strings names;
    for (const auto& e : list) names.push_back(e.filename);
    EXPECT_EQ((strings{"app.log.0", "app.log.2", "app.log.1", "app.log"}), names);
    EXPECT_EQ(1u, list[2].size);
    EXPECT_EQ(-1, list[2].md5size);
    log_close(nullptr);
    EXPECT_NE(std::string::npos, read_text(log).find("add_logfile() file 'app.log.1' already added"));
}

TEST(LogMapping, ResolveOld2NewMakesTheMappingOneToOne) {
    struct resolve_case {
        int m, n;
        std::string in, out;
    };
    const std::vector<resolve_case> cases = {
        {2, 2, "1001", "1001"},          // unique: kept
        {2, 2, "1111", "1001"},          // m <= n: first rows take first columns
        {3, 2, "111111", "001001"},      // m > n: last rows take last columns
        {2, 3, "100011", "100010"},      // a unique pair is protected
        {1, 3, "111", "100"},
        {3, 1, "111", "001"},
    };
    for (const resolve_case& c : cases) {
        SCOPED_TRACE(c.in);
        std::vector<char> matrix(c.in.begin(), c.in.end());
        resolve_old2new(matrix, c.m, c.n);
        EXPECT_EQ(c.out, std::string(matrix.begin(), matrix.end()));
    }
    std::vector<char> matrix{'0', '0', '1'};
    EXPECT_EQ(2, old_to_new_index(matrix, 0, 3));
    matrix[2] = '0';
    EXPECT_EQ(-1, old_to_new_index(matrix, 0, 3));
}

logfile_entry entry(const char* name, int mtime, uint64_t size, uint64_t ino, const std::string& head) {
    logfile_entry e;
    e.filename = name;
    e.mtime = mtime;
    e.size = size;
    e.dev = 1;
    e.ino_lo = ino;
    e.md5size = static_cast<int>(head.size());
    md5_state md5;
    md5_init(&md5);
    md5_append(&md5, head.data(), head.size());
    md5_finish(&md5, e.md5buf);
    return e;
}

TEST(LogMapping, IsSameFileWithoutOpeningFiles) {
    struct same_case {
        const char* name;
        logfile_entry old_entry, new_entry;
        int kind, recheck, expected;
    };
    const std::vector<same_case> cases = {
        {"same identifier and head", entry("a", 10, 5, 7, "hello"), entry("b", 10, 5, 7, "hello"), 1, 0, 1},
        {"another identifier", entry("a", 10, 5, 7, "hello"), entry("b", 10, 5, 8, "hello"), 1, 0, 0},
        {"identifiers ignored", entry("a", 10, 5, 7, "hello"), entry("b", 10, 5, 8, "hello"), 0, 0, 1},
        {"mtime went back", entry("a", 10, 5, 7, "hello"), entry("b", 9, 9, 7, "hello"), 1, 0, 0},
        {"size went down", entry("a", 10, 5, 7, "hello"), entry("b", 11, 4, 7, "hell"), 1, 0, 0},
        {"touched: wait", entry("a", 10, 5, 7, "hello"), entry("b", 11, 5, 7, "hello"), 1, 0, 2},
        {"touched again: new file", entry("a", 10, 5, 7, "hello"), entry("b", 11, 5, 7, "hello"), 1, 1, 0},
        {"other head", entry("a", 10, 5, 7, "hello"), entry("b", 10, 5, 7, "HELLO"), 0, 0, 0},
        {"empty old file", entry("a", 10, 0, 7, ""), entry("b", 11, 5, 7, "hello"), 0, 0, 1},
        {"old head longer", entry("a", 10, 5, 7, "hello"), entry("b", 11, 6, 7, "hell"), 0, 0, 0},
    };
    for (const same_case& c : cases) {
        SCOPED_TRACE(c.name);
        logfile_entry old_entry = c.old_entry;
        old_entry.recheck = c.recheck;
        std::string error;
        EXPECT_EQ(c.expected, is_same_file(old_entry, c.new_entry, c.kind, &error));
    }
    logfile_entry uncomputed = entry("a", 10, 5, 7, "hello");
    uncomputed.md5size = -1;
    std::string error;
    EXPECT_EQ(0, is_same_file(uncomputed, entry("b", 10, 5, 7, "hello"), 1, &error));
    logfile_entry ino_hi = entry("b", 10, 5, 7, "hello");
    ino_hi.ino_hi = 1;
    EXPECT_EQ(0, is_same_file(entry("a", 10, 5, 7, "hello"), ino_hi, 2, &error));
    EXPECT_EQ(1, is_same_file(entry("a", 10, 5, 7, "hello"), ino_hi, 1, &error));
}

TEST_F(LogRotation, IsSameFileHashesTheHeadOfTheGrownFile) {
    logfile_entry old_entry = entry("a", 10, 5, 7, "hello");
    logfile_entry grown = entry(path("grown").c_str(), 11, 11, 7, "hello world");
    std::string error;
    write("grown", "hello world");
    EXPECT_EQ(1, is_same_file(old_entry, grown, 0, &error));
    write("grown", "HELLO world");
    EXPECT_EQ(0, is_same_file(old_entry, grown, 0, &error));
    std::filesystem::remove(path("grown"));
    EXPECT_EQ(-1, is_same_file(old_entry, grown, 0, &error));
    EXPECT_EQ(0u, error.rfind("Cannot open file \"" + path("grown") + "\": ", 0)) << error;
}

TEST_F(LogRotation, BuildFileListHashesAtMost512Bytes) {
    std::string big(1000, 'z');
    write("app.log", big);
    std::vector<logfile_entry> list;
    int kind = -1;
    std::string error;
    ASSERT_EQ(0, build_file_list(0, path("app.log").c_str(), 0, &list, &kind, &error)) << error;
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ(512, list[0].md5size);
    EXPECT_EQ(1000u, list[0].size);
    unsigned char digest[16];
    md5_state md5;
    md5_init(&md5);
    md5_append(&md5, big.data(), 512);
    md5_finish(&md5, digest);
    EXPECT_EQ(0, std::memcmp(digest, list[0].md5buf, 16));
#ifndef _WIN32
    EXPECT_EQ(1, kind);  // the temporary directory is on ext4 or tmpfs here
    EXPECT_NE(0u, list[0].ino_lo);
#endif
}

TEST_F(LogRotation, RenameRotationReadsNothingTwice) {
    item_state item = logrt("app\\.log(\\.[0-9])?$");
    recorder sink;
    write("app.log", "a1\na2\n");
    write("other.txt", "not listed\n");
    item.check(sink);
    EXPECT_EQ((strings{"a1", "a2"}), sink.take());
    EXPECT_TRUE(sink.stored.empty());

    // The writer adds a line, then the file is renamed and a new one started.
    write("app.log", "a3\n", true);
    std::filesystem::rename(path("app.log"), path("app.log.1"));
    write("app.log", "b1\n");
    set_mtime("app.log", time(nullptr) + 1);
    item.check(sink);
    EXPECT_EQ((strings{"a3", "b1"}), sink.take());
    EXPECT_EQ(0, item.error_count) << item.error;
    item.check(sink);
    EXPECT_TRUE(sink.take().empty());
    EXPECT_EQ(2u, item.logfiles.size());
    EXPECT_TRUE(sink.stored.empty());
}

TEST_F(LogRotation, CopyTruncateRotationReadsNothingTwice) {
    // The copy has an identifier of its own where the file system keeps them. A
    // check after the truncation knows it by its first bytes, so only what was
    // added before the copy is read from it; a check between the copy and the
    // truncation finds the original still holding all of it, read on instead.
    struct {
        const char* name;
        bool check_before_truncation;
    } cases[] = {{"app", false}, {"web", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log = std::string(c.name) + ".log";
        item_state item = logrt(std::string(c.name) + "\\.log(\\.[0-9])?$");
        recorder sink;
        write(log, "c1\nc2\n");
        item.check(sink);
        EXPECT_EQ((strings{"c1", "c2"}), sink.take());
        write(log, "c3\n", true);
        std::filesystem::copy_file(path(log), path(log + ".1"));
        if (c.check_before_truncation) {
            write(log, "c4\n", true);
            item.check(sink);
            EXPECT_EQ((strings{"c3", "c4"}), sink.take());
        }
        std::filesystem::resize_file(path(log), 0);
        write(log, "d1\n", true);
        set_mtime(log, time(nullptr) + 1);
        item.check(sink);
        EXPECT_EQ((c.check_before_truncation ? strings{"d1"} : strings{"c3", "d1"}), sink.take());
        item.check(sink);
        EXPECT_TRUE(sink.take().empty());
        EXPECT_EQ(0, item.error_count) << item.error;
    }
}

TEST_F(LogRotation, NewIdentityIsACopyOnlyInTheCopyTruncateWindow) {
    // A file nothing maps to that holds the leading bytes of a file being read is a
    // copy only while that file keeps its name and has not yet been truncated (the
    // copy holds at least what it held). A program that writes the same first line
    // into every new file makes a new file, not a copy.
    std::string lines;
    for (int i = 0; i < 10; ++i) lines += "l" + std::to_string(i) + "\n";
    struct step {
        std::function<void(LogRotation&)> act;
        strings expected;
    };
    struct {
        const char* name;
        std::vector<step> steps;
    } cases[] = {
        {"copy window",
         {{[](LogRotation& t) {
               t.write("app.log", "c3\n", true);
               std::filesystem::copy_file(t.path("app.log"), t.path("app.log.1"));
               t.write("app.log", "c4\n", true);
           },
           {"c3", "c4"}},
          {[](LogRotation& t) {
               std::filesystem::resize_file(t.path("app.log"), 0);
               t.write("app.log", "d1\n", true);
               t.set_mtime("app.log", time(nullptr) + 1);
           },
           {"d1"}}}},
        {"banner in a renamed file's successor",
         {{[](LogRotation& t) {
               std::filesystem::rename(t.path("app.log"), t.path("app.log.1"));
               t.write("app.log", "service started\n");
               t.set_mtime("app.log", time(nullptr) + 1);
           },
           {"service started"}},
          {[](LogRotation& t) {
               t.write("app.log", "n1\nn2\nn3\n", true);
               t.set_mtime("app.log", time(nullptr) + 2);
           },
           {"n1", "n2", "n3"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path("app.log.1"));
        write("app.log", "service started\n" + lines);
        item_state item = logrt("app\\.log(\\.[0-9])?$");
        recorder sink;
        item.check(sink);
        EXPECT_EQ(11u, sink.take().size());
        for (const step& s : c.steps) {
            s.act(*this);
            item.check(sink);
            EXPECT_EQ(s.expected, sink.take());
            EXPECT_EQ(0, item.error_count) << item.error;
        }
        item.check(sink);
        EXPECT_TRUE(sink.take().empty());
    }
}

TEST_F(LogRotation, NewFileWithTheSameFirstBytesIsReadWhole) {
    // The digest covers 512 bytes; past them the new file differs from the one
    // being read, so it is no copy of it.
    const std::string head(520, 'h');
    item_state item = logrt("app\\.log(\\.[0-9])?$");
    recorder sink;
    write("app.log", head + "\nt1\n");
    item.check(sink);
    EXPECT_EQ((strings{head, "t1"}), sink.take());
    write("app.log.1", head + "\nt2\n");
    item.check(sink);
    EXPECT_EQ((strings{head, "t2"}), sink.take());
    EXPECT_EQ(0, item.error_count) << item.error;
}

TEST_F(LogRotation, StartFileDealtWithAgainContinuesFromItsOwnPosition) {
    time_t t = time(nullptr) - 5;
    write("app.log", "s1\ns2\n");
    set_mtime("app.log", t);
    item_state item = logrt("app\\.log");
    recorder sink;
    item.check(sink);
    EXPECT_EQ((strings{"s1", "s2"}), sink.take());
    // A file of the same mtime listed before the one read last, and a line that
    // arrives while the start file is read: the start file comes up again after
    // the other, and must go on from where it stopped, not from the other's end.
    write("app.log.x", "x1\n");
    set_mtime("app.log.x", t);
    write("app.log", "s3\n", true);
    set_mtime("app.log", t);
    sink.on_value = [&](const std::string& value) {
        if (value == "s3") write("app.log", "s4\n", true);
    };
    item.check(sink);
    EXPECT_EQ((strings{"s3", "s4", "x1"}), sink.take());
    EXPECT_EQ(0, item.error_count) << item.error;
}

// The calls of a check, wrapped so that a rotation falls between two of them.
struct rotation_in_a_check {
    static inline std::function<void()> rotate;
    static inline int opens_left = -1;  // opens of a file let through before the rotation

    static void fire() {
        if (!rotate) return;
        auto r = std::exchange(rotate, nullptr);
        r();
    }
    static int list(const std::string& directory, std::vector<std::string>* names, std::string* error) {
        int rc = list_log_directory(directory, names, error);
        if (opens_left == -1) fire();
        return rc;
    }
    static int open(const char* filename) {
        if (opens_left > 0 && std::string(filename).ends_with("app.log") && --opens_left == 0) fire();
        return open_log_descriptor(filename);
    }
};

TEST_F(LogRotation, RotationBetweenTheCallsOfACheckReadsEveryLineOnce) {
    struct moment {
        const char* name;
        int opens_before;  // -1: right after the directory is read
        bool hold;
    } moments[] = {
        {"after the directory is read", -1, false},
        {"after the directory is read, held", -1, true},
        {"between a file's status and its digest", 1, false},
        {"between a file's status and its digest, held", 1, true},
        {"between the digest and the read", 2, false},
    };
    const log_file_calls saved = log_calls;
    log_calls.list_directory = rotation_in_a_check::list;
    log_calls.open_descriptor = rotation_in_a_check::open;
    for (const moment& m : moments) {
        SCOPED_TRACE(m.name);
        empty_dir();
        item_state item = logrt("app\\.log(\\.[0-9])?$");
        item.hold = m.hold;
        recorder sink;
        write("app.log", "a1\na2\n");
        item.check(sink);
        EXPECT_EQ((strings{"a1", "a2"}), sink.take());
        write("app.log", "a3\n", true);
        rotation_in_a_check::opens_left = m.opens_before;
        rotation_in_a_check::rotate = [this] {
            log_directory_version before{}, now{};
            ASSERT_EQ(0, directory_version(dir(), &before));
            std::filesystem::rename(path("app.log"), path("app.log.1"));
            write("app.log", "b1\n");
            set_mtime("app.log", time(nullptr) + 1);
            // A file system's clock can be coarse: change the directory until its
            // time shows the change, as it does a tick later.
            for (int i = 0; i < 200 && directory_version(dir(), &now) == 0 && now == before; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                write("tick", "");
                std::filesystem::remove(path("tick"));
            }
        };
        strings got;
        for (int check = 0; check < 3; ++check) {
            item.check(sink);
            EXPECT_EQ("", item.error) << "check " << check;
            for (const std::string& v : sink.take()) got.push_back(v);
        }
        EXPECT_FALSE(rotation_in_a_check::rotate) << "the rotation did not fall into the check";
        std::sort(got.begin(), got.end());
        EXPECT_EQ((strings{"a3", "b1"}), got);
        EXPECT_EQ(0, item.error_count) << item.error;
    }
    log_calls = saved;
    rotation_in_a_check::rotate = nullptr;
}

TEST_F(LogRotation, ShrunkFilesAreReadFromTheStart) {
    struct shrink_case {
        const char* name;
        bool replace;  // a new file (new identifier) instead of truncating in place
    };
    for (const shrink_case& c : {shrink_case{"truncated in place", false}, shrink_case{"replaced", true}}) {
        SCOPED_TRACE(c.name);
        item_state item;
        item.is_logrt = 0;
        item.file = path("app.log");
        recorder sink;
        write("app.log", "x1\nx2\nx3\n");
        item.check(sink);
        EXPECT_EQ((strings{"x1", "x2", "x3"}), sink.take());
        if (c.replace) {
            write("app.log.new", "y1\n");
            std::filesystem::rename(path("app.log.new"), path("app.log"));
        } else {
            std::filesystem::resize_file(path("app.log"), 0);
            write("app.log", "y1\n", true);
        }
        item.check(sink);
        EXPECT_EQ((strings{"y1"}), sink.take());
        EXPECT_EQ(3u, item.lastlogsize);
        EXPECT_EQ(0, item.error_count) << item.error;
    }
}

TEST_F(LogRotation, StartAtEndReadsOnlyNewRecordsOfTheNewestFile) {
    time_t now = time(nullptr);
    write("app.log.2", "old2\n");
    set_mtime("app.log.2", now - 20);
    write("app.log.1", "old1\n");
    set_mtime("app.log.1", now - 10);
    write("app.log", "old0\n");
    item_state item = logrt("app\\.log");
    item.start_at_end = 1;
    recorder sink;
    item.check(sink);
    EXPECT_TRUE(sink.take().empty());
    EXPECT_EQ(0, item.start_at_end);
    ASSERT_EQ(3u, item.logfiles.size());
    write("app.log", "new\n", true);
    item.check(sink);
    EXPECT_EQ((strings{"new"}), sink.take());
}

TEST_F(LogRotation, TouchedFileWaitsOneCheckThenCountsAsNew) {
    std::string log = capture_log();
    item_state item;
    item.is_logrt = 0;
    item.file = write("app.log", "t1\nt2\n");
    set_mtime("app.log", time(nullptr) - 10);
    recorder sink;
    item.check(sink);
    EXPECT_EQ((strings{"t1", "t2"}), sink.take());
    set_mtime("app.log", time(nullptr));
    item.check(sink);
    EXPECT_TRUE(sink.take().empty());
    EXPECT_EQ(1, item.error_count);
    EXPECT_EQ("", item.error);
    ASSERT_EQ(1u, item.logfiles.size());
    EXPECT_EQ(1, item.logfiles[0].recheck);
    // Still the same size: another file, read from its start.
    item.check(sink);
    EXPECT_EQ((strings{"t1", "t2"}), sink.take());
    log_close(nullptr);
    std::string text = read_text(log);
    EXPECT_NE(std::string::npos, text.find("the modification time of log file \"" + item.file +
                                           "\" has been updated without changing its size, try checking again later"));
    EXPECT_NE(std::string::npos, text.find("after changing modification time the size of log file \"" + item.file +
                                           "\" still has not been updated, consider it to be a new file"));
}

TEST_F(LogRotation, ClockSetBackMovesMtimeToNow) {
    std::string log = capture_log();
    item_state item = logrt("app\\.log");
    write("app.log", "c1\n");
    set_mtime("app.log", time(nullptr) - 5);
    item.mtime = static_cast<int>(time(nullptr)) + 100;
    recorder sink;
    item.check(sink);
    // The file is older than the stored mtime moved to now, so nothing is listed.
    EXPECT_TRUE(sink.take().empty());
    EXPECT_LE(item.mtime, static_cast<int>(time(nullptr)));
    EXPECT_GE(item.mtime, static_cast<int>(time(nullptr)) - 2);
    log_close(nullptr);
    std::string text = read_text(log);
    EXPECT_TRUE(text.find("Setting agent mtime 100 seconds back.") != std::string::npos ||
                text.find("Setting agent mtime 99 seconds back.") != std::string::npos ||
                text.find("Setting agent mtime 101 seconds back.") != std::string::npos)
        << text;
    EXPECT_NE(std::string::npos, text.find("there are no files matching \"app\\.log\" in \"" + dir() +
                                           "\" or insufficient access rights"));
}

TEST_F(LogRotation, RefusedValueStopsTheCheckAndNothingIsLost) {
    time_t now = time(nullptr);
    write("app.log.1", "r1\nr2\n");
    set_mtime("app.log.1", now - 10);
    write("app.log", "n1\n");
    item_state item = logrt("app\\.log");
    recorder sink;
    sink.refuse_offer = 2;
    item.check(sink);
    EXPECT_EQ((strings{"r1"}), sink.take());
    EXPECT_EQ(3u, item.lastlogsize);
    item.check(sink);
    EXPECT_EQ((strings{"r2", "n1"}), sink.take());
    item.check(sink);
    EXPECT_TRUE(sink.take().empty());
}

TEST_F(LogRotation, SendBudgetSpreadsAFileOverChecks) {
    write("app.log", "1\n2\n3\n4\n5\n");
    item_state item = logrt("app\\.log");
    item.send_budget = 2;
    recorder sink;
    strings seen;
    for (int i = 0; i < 4; ++i) {
        item.check(sink);
        strings got = sink.take();
        EXPECT_LE(got.size(), 2u);
        seen.insert(seen.end(), got.begin(), got.end());
    }
    EXPECT_EQ((strings{"1", "2", "3", "4", "5"}), seen);
}

// Rotations, writes and checks in random order, most of them within one second,
// as a busy log rotated often sees them: every line is sent exactly once.
TEST_F(LogRotation, StressRotationWriterAndCheckInTheSameSecond) {
    struct mode {
        const char* name;
        bool create;   // logrotate creates the new file; otherwise the writer does
        bool remove;   // the oldest rotated file is removed once five are kept
        bool hold;     // the files are kept open between checks
    } modes[] = {{"create", true, false, false},
                 {"writer creates", false, false, false},
                 {"create, old removed", true, true, false},
                 {"create, held", true, false, true},
                 {"writer creates, old removed, held", false, true, true}};
    for (const mode& md : modes) {
        SCOPED_TRACE(md.name);
        empty_dir();
        item_state item = logrt("app\\.log(-[0-9]{8})?$");
        item.hold = md.hold;
        recorder sink;
        std::mt19937 random(12345);
        int written = 0, rotations = 0;
        std::vector<std::string> rotated;
        // A clock of the test's own, in the past, that moves by whole seconds, so that
        // the files' modification times fall into the same second or not as it says.
        time_t clock = time(nullptr) - 100000;
        auto write_line = [&] {
            write("app.log", "L " + std::to_string(written++) + "\n", true);
            set_mtime("app.log", clock);
        };
        write_line();
        for (int step = 0; step < 3000; ++step) {
            if (random() % 4 == 0) clock += 1;
            switch (random() % 8) {
                case 0:
                case 1:
                case 2:
                    write_line();
                    break;
                case 3:
                case 4:
                    // A small budget or a full buffer leaves lines for later checks.
                    item.send_budget = 1 + static_cast<int>(random() % 12);
                    sink.refuse_offer = random() % 3 == 0 ? sink.offers + 1 + static_cast<int>(random() % 4) : 0;
                    item.check(sink);
                    break;
                case 5: {
                    char name[32];
                    std::snprintf(name, sizeof name, "app.log-%08d", ++rotations);
                    if (!std::filesystem::exists(path("app.log"))) break;
                    std::filesystem::rename(path("app.log"), path(name));
                    rotated.push_back(name);
                    if (md.create) {
                        write("app.log", "");
                        set_mtime("app.log", clock);
                    }
                    if (md.remove && rotated.size() > 5) {
                        // Read first, as a rotated file that is removed unread is lost to any reader.
                        item.check(sink);
                        std::filesystem::remove(path(rotated.front()));
                        rotated.erase(rotated.begin());
                    }
                    break;
                }
                default:
                    break;
            }
        }
        item.send_budget = 100000;
        sink.refuse_offer = 0;
        for (int i = 0; i < 5; ++i) item.check(sink);
        std::vector<int> count(static_cast<size_t>(written), 0);
        for (const std::string& v : sink.take()) {
            int n = std::atoi(v.c_str() + 2);
            ASSERT_TRUE(n >= 0 && n < written) << v;
            ++count[static_cast<size_t>(n)];
        }
        int lost = 0, twice = 0;
        for (int c : count) {
            lost += c == 0;
            twice += c > 1 ? c - 1 : 0;
        }
        EXPECT_EQ(0, lost) << written << " lines, " << rotations << " rotations";
        EXPECT_EQ(0, twice) << written << " lines, " << rotations << " rotations";
        EXPECT_GT(rotations, 200);
    }
}

// What a rotation leaves unread in a file that is then renamed out of the pattern
// or removed is read through the descriptor held since the last check; without
// holding it is lost. The removed file is read and closed before the new one is
// made, as on Windows a pending delete keeps the name taken until then.
TEST_F(LogRotation, HeldFileIsReadToItsEndAfterItsNameIsGone) {
    struct {
        const char* name;
        bool hold;
        std::function<void(LogRotation&)> rotate;
        strings expected;
    } cases[] = {
        {"removed, held", true, [](LogRotation& t) { std::filesystem::remove(t.path("app.log")); }, {"a3", "a4"}},
        {"removed, not held", false, [](LogRotation& t) { std::filesystem::remove(t.path("app.log")); }, {}},
        {"renamed away and compressed, held", true,
         [](LogRotation& t) {
             std::filesystem::rename(t.path("app.log"), t.path("app.log.1"));
             t.write("app.log.1.gz", "compressed");
             std::filesystem::remove(t.path("app.log.1"));
         },
         {"a3", "a4"}},
        {"renamed within the pattern, held", true,
         [](LogRotation& t) { std::filesystem::rename(t.path("app.log"), t.path("app.log-1")); }, {"a3", "a4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        empty_dir();
        item_state item = logrt("app\\.log(-[0-9])?$");
        item.hold = c.hold;
        recorder sink;
        write("app.log", "a1\na2\n");
        item.check(sink);
        EXPECT_EQ((strings{"a1", "a2"}), sink.take());
        EXPECT_EQ(c.hold ? 1u : 0u, item.held.size());
        write("app.log", "a3\na4\n", true);
        c.rotate(*this);
        item.check(sink);
        EXPECT_EQ(c.expected, sink.take());
        write("app.log", "b1\n");
        set_mtime("app.log", time(nullptr) + 1);
        item.check(sink);
        EXPECT_EQ((strings{"b1"}), sink.take());
        item.check(sink);
        EXPECT_TRUE(sink.take().empty());
        EXPECT_EQ(0, item.error_count) << item.error;
        // Only the file read last stays open.
        EXPECT_EQ(c.hold ? 1u : 0u, item.held.size());
    }
    EXPECT_EQ(0, held_descriptor::count());
}

TEST_F(LogRotation, RotationLeavesOnlyTheFileBeingReadHeld) {
    // Six rotations by copy and truncation, or by renaming with a new file made:
    // every line arrives once and the file held afterwards is app.log.
    struct {
        const char* name;
        bool copy;
    } cases[] = {{"copytruncate", true}, {"rename and create", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        empty_dir();
        item_state item = logrt("app\\.log(\\.[0-9]+)?$");
        item.hold = true;
        recorder sink;
        int line = 0;
        auto lines = [&](int n) {
            std::string text;
            for (int i = 0; i < n; ++i) text += "c " + std::to_string(line++) + "\n";
            write("app.log", text, true);
        };
        lines(3);
        item.check(sink);
        for (int r = 1; r <= 6; ++r) {
            lines(2);
            for (int k = r - 1; k >= 1; --k)
                std::filesystem::rename(path("app.log." + std::to_string(k)),
                                        path("app.log." + std::to_string(k + 1)));
            if (c.copy) {
                std::filesystem::copy_file(path("app.log"), path("app.log.1"));
                std::filesystem::resize_file(path("app.log"), 0);
            } else {
                std::filesystem::rename(path("app.log"), path("app.log.1"));
                write("app.log", "");
                item.check(sink);
            }
            lines(2);
            // The truncated file must not look touched without growing.
            if (c.copy) set_mtime("app.log", time(nullptr) + r);
            item.check(sink);
            item.check(sink);
            ASSERT_EQ(1u, item.held.size()) << "rotation " << r;
            EXPECT_EQ(path("app.log"), item.held[0].filename) << "rotation " << r;
        }
        EXPECT_EQ(static_cast<size_t>(line), sink.take().size());
    }
}

TEST_F(LogRotation, HeldFileKeepsItsPositionWhereTheRulesFindNoOldEntry) {
    // The previous list does not know the renamed file (here: its entry is given
    // another identifier and digest): by the rules the file read last is gone and the first
    // listed file is read from 0, the renamed one again; held, it is read on from
    // its own position.
    for (bool hold : {false, true}) {
        SCOPED_TRACE(hold ? "held" : "not held");
        empty_dir();
        item_state item = logrt("app\\.log(\\.[0-9])?$");
        item.hold = hold;
        recorder sink;
        write("app.log", "a1\na2\n");
        item.check(sink);
        EXPECT_EQ((strings{"a1", "a2"}), sink.take());
        write("app.log", "a3\n", true);
        std::filesystem::rename(path("app.log"), path("app.log.1"));
        ASSERT_EQ(1u, item.logfiles.size());
        item.logfiles[0].ino_lo += 1;
        item.logfiles[0].md5buf[0] ^= 1;  // nor is the renamed file its copy
        item.check(sink);
        EXPECT_EQ((hold ? strings{"a3"} : strings{"a1", "a2", "a3"}), sink.take());
        EXPECT_EQ(0, item.error_count) << item.error;
    }
}

TEST_F(LogRotation, RefusalWhileReadingARemovedHeldFileKeepsItsRest) {
    item_state item = logrt("app\\.log$");
    item.hold = true;
    recorder sink;
    write("app.log", "a1\n");
    item.check(sink);
    write("app.log", "a2\na3\npartial", true);
    std::filesystem::remove(path("app.log"));
    sink.refuse_offer = sink.offers + 2;  // the buffer takes a2, not a3
    item.check(sink);
    EXPECT_EQ((strings{"a1", "a2"}), sink.take());
    ASSERT_EQ(1u, item.held.size());
    item.check(sink);
    EXPECT_EQ((strings{"a3"}), sink.take());
#ifndef _WIN32
    // Read to its end but for the unfinished record: closed. (Under Wine a removed
    // file keeps its name while it is open and shows no pending delete, so it is
    // held on as a listed file.)
    EXPECT_TRUE(item.held.empty());
#endif
    write("app.log", "b1\n");
    item.check(sink);
    EXPECT_EQ((strings{"b1"}), sink.take());
    EXPECT_EQ(0, item.error_count) << item.error;
}

TEST_F(LogRotation, FileReadLastGoneRestartsTheFirstFileFromItsOwnPosition) {
    // b.log is read last and removed; a.log, listed first, has grown meanwhile:
    // only its new line is read, not the whole file again.
    item_state item = logrt("[ab]\\.log$");
    recorder sink;
    write("a.log", "a1\n");
    write("b.log", "b1\n");
    set_mtime("a.log", time(nullptr) - 5);
    item.check(sink);
    EXPECT_EQ((strings{"a1", "b1"}), sink.take());
    write("a.log", "a2\n", true);
    std::filesystem::remove(path("b.log"));
    item.check(sink);
    EXPECT_EQ((strings{"a2"}), sink.take());
    EXPECT_EQ(0, item.error_count) << item.error;
}

TEST_F(LogRotation, HeldFilesStayWithinTheAgentsBound) {
    std::string log = capture_log();
    write("one.log", "o1\n");
    write("two.log", "t1\n");
    {
        item_state one = logrt("one\\.log$"), two = logrt("two\\.log$");
        one.hold = two.hold = true;
        one.max_held = two.max_held = 1;
        recorder sink;
        one.check(sink);
        two.check(sink);
        EXPECT_EQ((strings{"o1", "t1"}), sink.take());
        EXPECT_EQ(1u, one.held.size());
        EXPECT_EQ(0u, two.held.size());
        EXPECT_EQ(1, held_descriptor::count());
        // Read by name as before.
        write("two.log", "t2\n", true);
        two.check(sink);
        EXPECT_EQ((strings{"t2"}), sink.take());
        EXPECT_EQ(0, two.error_count) << two.error;
    }
    EXPECT_EQ(0, held_descriptor::count());
    std::string text = read_text(log);
    EXPECT_NE(std::string::npos, text.find("cannot keep log file \"" + path("two.log") +
                                           "\" open between checks: 1 log files are held, as many as "
                                           "MaxHeldLogFiles allows"))
        << text;
}

// The schedule of a long soak on a clock of the test's own: a writer at 50 lines a
// second, a check every 1 to 5 seconds, a dated rotation every 20 or 21 seconds, so
// that rotation, writes and checks keep falling into the same second.
TEST_F(LogRotation, SoakScheduleSendsEveryLineOnce) {
    for (bool hold : {false, true}) {
        SCOPED_TRACE(hold ? "held" : "not held");
        empty_dir();
        item_state item = logrt("a1\\.log(-[0-9]{8}-[0-9]{6})?$");
        item.hold = hold;
        recorder sink;
        std::mt19937 random(hold ? 7 : 11);
        const time_t start = time(nullptr) - 200000;
        int written = 0, rotations = 0;
        double next_check = 1, next_rotation = 20;
        for (int tick = 0; rotations < 40; ++tick) {
            double t = tick * 0.02;
            time_t second = start + static_cast<time_t>(t);
            if (t >= next_rotation) {
                char name[64];
                std::tm tm_utc = *std::gmtime(&second);
                std::strftime(name, sizeof name, "a1.log-%Y%m%d-%H%M%S", &tm_utc);
                std::filesystem::rename(path("a1.log"), path(name));
                write("a1.log", "");
                set_mtime("a1.log", second);
                ++rotations;
                next_rotation = t + 20 + static_cast<double>(random() % 2);
            }
            write("a1.log", "line " + std::to_string(written++) + std::string(70, '.') + "\n", true);
            set_mtime("a1.log", second);
            if (t >= next_check) {
                item.check(sink);
                next_check = t + 1 + static_cast<double>(random() % 5);
            }
        }
        for (int i = 0; i < 3; ++i) item.check(sink);
        std::vector<int> count(static_cast<size_t>(written), 0);
        for (const std::string& v : sink.take()) ++count[static_cast<size_t>(std::atoi(v.c_str() + 5))];
        int lost = 0, twice = 0;
        for (int c : count) {
            lost += c == 0;
            twice += c > 1 ? c - 1 : 0;
        }
        EXPECT_EQ(0, lost) << written << " lines";
        EXPECT_EQ(0, twice) << written << " lines";
        EXPECT_EQ(0, item.error_count) << item.error;
    }
}

TEST_F(LogRotation, RestartFromTheServersPositionSkipsShorterFilesOfTheSameSecond) {
    // The server's position is 9 in app.log.1. app.log.2, rotated in the same
    // second, is shorter: the position cannot be in it, and it was read before.
    write("app.log.2", "x1\nx2\n");
    write("app.log.1", "y1\ny2\ny3\ny4\n");
    write("app.log", "z1\n");
    time_t t = time(nullptr) - 10;
    for (const char* name : {"app.log.2", "app.log.1"}) set_mtime(name, t);
    set_mtime("app.log", t + 1);
    item_state item = logrt("app\\.log(\\.[0-9])?$");
    item.lastlogsize = 9;
    item.mtime = static_cast<int>(t);
    recorder sink;
    item.check(sink);
    EXPECT_EQ((strings{"y4", "z1"}), sink.take());
    EXPECT_EQ(0, item.error_count) << item.error;
}

TEST_F(LogRotation, StoppingAgentCutsACheckShortAndKeepsItsState) {
    // Enough files that the listing looks at the running flag on the way.
    for (int i = 0; i < 600; ++i) write("f" + std::to_string(i) + ".log", "x" + std::to_string(i) + "\n");
    item_state item = logrt("f[0-9]+\\.log$");
    recorder sink;
    item.check(sink);
    EXPECT_EQ(600u, sink.take().size());
    write("f7.log", "more\n", true);
    agent_running = 0;
    item.check(sink);
    agent_running = 1;
    EXPECT_TRUE(sink.take().empty());
    EXPECT_EQ(0, item.error_count) << item.error;
    EXPECT_EQ(600u, item.logfiles.size());
    item.check(sink);
    EXPECT_EQ((strings{"more"}), sink.take());
}

TEST_F(LogRotation, FailuresCountAndKeepTheOldList) {
    write("app.log", "k1\n");
    std::filesystem::create_directories(dir_ / "sub");
    struct failure_case {
        int is_logrt;
        std::string file, error_start;
    };
    const std::vector<failure_case> cases = {
        {0, path("missing.log"), "Cannot obtain information for file \"" + path("missing.log") + "\": "},
        {0, path("sub"), "\"" + path("sub") + "\" is not a regular file."},
        {1, dir() + "app(", "Cannot compile a regular expression describing filename pattern: "},
        {1, "", "Cannot split empty path."},
        {1, dir() + "sub" + SEP, "Cannot split path by \"" + SEP + "\"."},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.file);
        item_state item;
        item.is_logrt = c.is_logrt;
        item.file = c.file;
        item.logfiles.push_back(entry("kept", 1, 1, 1, "x"));
        recorder sink;
        item.check(sink);
        item.check(sink);
        EXPECT_EQ(2, item.error_count);
        EXPECT_EQ(0u, item.error.rfind(c.error_start, 0)) << item.error;
        ASSERT_EQ(1u, item.logfiles.size());
        EXPECT_EQ("kept", item.logfiles[0].filename);
    }
}

// The log branch of the active checks, with the thread's real value buffer.
class LogCheck : public LogRotation {
protected:
    void SetUp() override {
        LogRotation::SetUp();
        saved_ = agent_config();
        agent_config().buffer_size = 100;
        agent_config().buffer_send = 3600;  // nothing is uploaded during the test
        init_active_metrics(ctx_, static_cast<int>(time(nullptr)));
    }
    void TearDown() override {
        free_active_metrics(ctx_);
        agent_config() = saved_;
        LogRotation::TearDown();
    }
    active_metric& add(const std::string& key, int refresh = 1) {
        add_check(ctx_.list, key, key, refresh, 0, 0);
        return ctx_.list.metrics.back();
    }
    void run(active_metric& metric) {
        process_log_check(ctx_, metric, metric.key.rfind("logrt[", 0) == 0 ? 1 : 0, 3, "host-a");
    }
    strings values() {
        strings out;
        for (const buffer_element& e : ctx_.buffer.data) out.push_back(e.value);
        return out;
    }
    strings values_of(const std::string& key) {
        strings out;
        for (const buffer_element& e : ctx_.buffer.data)
            if (e.key == key) out.push_back(e.value);
        return out;
    }
    active_context ctx_;
    agent_config_values saved_;
};

TEST_F(LogCheck, ParameterFaultsMakeTheItemNotSupported) {
    std::string file = write("app.log", "p1\n");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"log[" + file + ",,,0]", "Invalid fourth parameter."},
        {"log[" + file + ",,,1001]", "Invalid fourth parameter."},
        {"log[" + file + ",,,1x]", "Invalid fourth parameter."},
        {"log[" + file + ",,,,tail]", "Invalid fifth parameter."},
        {"log[" + file + ",,,,ALL]", "Invalid fifth parameter."},
        {"log[" + file + ",a,b,1,all,x,7]", "Too many parameters."},
        {"log[" + file + "]x", "Invalid item key format."},
    };
    for (const auto& [key, reason] : cases) {
        SCOPED_TRACE(key);
        active_metric& metric = add(key);
        metric.lastlogsize = 42;
        run(metric);
        EXPECT_EQ(1, metric.state);
        ASSERT_FALSE(ctx_.buffer.data.empty());
        const buffer_element& v = ctx_.buffer.data.back();
        EXPECT_EQ(reason, v.value);
        EXPECT_EQ(1, v.state);
        EXPECT_EQ(42u, v.lastlogsize);
        EXPECT_EQ(0, v.persistent);
    }
}

TEST_F(LogCheck, ValuesCarryPositionAndBudgetFollowsMaxlines) {
    std::string file = write("app.log", "v1\nv2\nv3\nv4\nv5\n");
    active_metric& log = add("log[" + file + ",,,2]");
    run(log);
    ASSERT_EQ((strings{"v1", "v2"}), values());
    const buffer_element& first = ctx_.buffer.data.front();
    EXPECT_EQ(3u, first.lastlogsize);
    EXPECT_EQ(6u, std::next(ctx_.buffer.data.begin())->lastlogsize);
    EXPECT_EQ(0, first.mtime);  // log[] sends no mtime
    EXPECT_EQ(1, first.persistent);
    EXPECT_EQ(0, first.state);
    EXPECT_EQ("host-a", first.host);
    EXPECT_EQ(log.key_orig, first.key);
    EXPECT_FALSE(first.source.has_value());
    EXPECT_EQ(0, first.timestamp);
    EXPECT_EQ(0, first.severity);
    EXPECT_EQ(0, first.event_id);
    run(log);
    EXPECT_EQ((strings{"v1", "v2", "v3", "v4"}), values());

    // The default maxlines (3 here) times the interval of 2 seconds.
    std::string rt = write("rt.log", "w1\nw2\nw3\nw4\nw5\nw6\nw7\n");
    active_metric& logrt_metric = add("logrt[" + dir() + "rt\\.log,w]", 2);
    run(logrt_metric);
    strings all = values();
    EXPECT_EQ((strings{"w1", "w2", "w3", "w4", "w5", "w6"}), strings(all.begin() + 4, all.end()));
    EXPECT_NE(0, ctx_.buffer.data.back().mtime);
}

TEST_F(LogCheck, ModeSkipStartsAtTheEnd) {
    // skip leaves out what a file held when the item started, and nothing written
    // after that, also when the file was empty then.
    struct {
        const char* name;
        const char* mode;
        const char* before;
        strings expected_first, expected_after;
    } cases[] = {
        {"skip.log", "skip", "old\n", {}, {"fresh"}},
        {"all.log", "all", "old\n", {"old"}, {"old", "fresh"}},
        {"empty.log", "skip", "", {}, {"fresh"}},
        {"empty_all.log", "all", "", {}, {"fresh"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = write(c.name, c.before);
        const std::string key = "log[" + file + ",,,," + c.mode + "]";
        add(key);
        // add() may move the records: take the item by index.
        size_t index = ctx_.list.metrics.size() - 1;
        run(ctx_.list.metrics[index]);
        EXPECT_EQ(c.expected_first, values_of(key));
        run(ctx_.list.metrics[index]);
        EXPECT_EQ(c.expected_first, values_of(key));
        write(c.name, "fresh\n", true);
        run(ctx_.list.metrics[index]);
        EXPECT_EQ(c.expected_after, values_of(key));
    }
}

TEST_F(LogCheck, ThirdFailureInARowMakesTheItemNotSupported) {
    std::string file = path("late.log");
    active_metric& metric = add("log[" + file + "]");
    run(metric);
    run(metric);
    EXPECT_EQ(2, metric.log.error_count);
    EXPECT_EQ(0, metric.state);
    EXPECT_TRUE(values().empty());
    // A success resets the count.
    write("late.log", "l1\n");
    run(metric);
    EXPECT_EQ(0, metric.log.error_count);
    EXPECT_EQ((strings{"l1"}), values());
    std::filesystem::remove(file);
    for (int i = 0; i < 3; ++i) run(metric);
    EXPECT_EQ(1, metric.state);
    EXPECT_EQ(0, metric.log.error_count);
    const buffer_element& v = ctx_.buffer.data.back();
    EXPECT_EQ(1, v.state);
    EXPECT_EQ(0u, v.value.rfind("Cannot obtain information for file \"" + file + "\": ", 0)) << v.value;
    EXPECT_EQ(3u, v.lastlogsize);
}

}  // namespace
