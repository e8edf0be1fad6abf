// The log file (level filter, line prefix, rotation and its fallback, path
// limit), standard-error output, and the error texts.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "kvrbase/str.h"
#include "kvrlog/log_test_support.h"
#include "threads/threads.h"
#ifndef _WIN32
#include "kvrlog/syslog_api.h"
#endif

namespace fs = std::filesystem;

namespace {

void write_bytes(const std::string& path, size_t size, char fill) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string block(65536, fill);
    for (size_t left = size; left > 0;) {
        size_t n = left < block.size() ? left : block.size();
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

bool all_bytes_are(const std::string& text, char c) { return text.find_first_not_of(c) == std::string::npos; }

std::string local_date_now() {
    time_t now = time(nullptr);
    char text[16];
    strftime(text, sizeof(text), "%Y%m%d", localtime(&now));
    return text;
}

using LogFile = LogFileTest;

TEST_F(LogFile, LevelFilter) {
    const int levels[] = {LOG_LEVEL_EMPTY, LOG_LEVEL_CRIT, LOG_LEVEL_ERR, LOG_LEVEL_WARNING, LOG_LEVEL_DEBUG,
                          LOG_LEVEL_INFORMATION};
    struct {
        int threshold;
        std::set<int> written;
    } cases[] = {
        {0, {127}},
        {1, {1, 127}},
        {2, {1, 2, 127}},
        {3, {1, 2, 3, 127}},
        {4, {1, 2, 3, 4, 127}},
    };
    for (const auto& c : cases) {
        std::string file = path(("filter" + std::to_string(c.threshold) + ".log").c_str());
        ASSERT_EQ(0, log_open(LOG_TYPE_FILE, c.threshold, file.c_str(), 1, nullptr));
        for (int level : levels) {
            EXPECT_EQ(log_level_enabled(level), c.written.count(level) != 0)
                << "threshold " << c.threshold << " level " << level;
            log_write(level, "level %d", level);
        }
        std::set<int> seen;
        for (const std::string& line : read_lines(file)) {
            log_line parsed = parse_log_line(line);
            ASSERT_TRUE(parsed.valid) << line;
            seen.insert(std::stoi(parsed.message.substr(strlen("level "))));
        }
        EXPECT_EQ(seen, c.written) << "threshold " << c.threshold;
    }
}

TEST_F(LogFile, LinePrefixCarriesThreadAndLocalTime) {
    std::string file = path("prefix.log");
    std::string before = local_date_now();
    ASSERT_EQ(0, log_open(LOG_TYPE_FILE, LOG_LEVEL_WARNING, file.c_str(), 1, nullptr));
    log_write(LOG_LEVEL_WARNING, "from %s", "main");
    long worker_id = 0;
    std::thread worker([&] {
        worker_id = kvr_thread_id();
        log_write(LOG_LEVEL_ERR, "from worker");
    });
    worker.join();
    std::string after = local_date_now();

    std::vector<std::string> lines = read_lines(file);
    ASSERT_EQ(lines.size(), 2u);
    struct {
        long thread_id;
        const char* message;
    } expected[] = {{kvr_thread_id(), "from main"}, {worker_id, "from worker"}};
    for (size_t i = 0; i < 2; ++i) {
        log_line parsed = parse_log_line(lines[i]);
        ASSERT_TRUE(parsed.valid) << lines[i];
        EXPECT_EQ(parsed.thread_id, expected[i].thread_id);
        // The identifier is right-aligned in six columns.
        EXPECT_EQ(lines[i].substr(0, lines[i].find(':')), format_string("%6li", expected[i].thread_id));
        EXPECT_TRUE(parsed.date == before || parsed.date == after) << parsed.date;
        EXPECT_EQ(parsed.message, expected[i].message);
    }
}

TEST_F(LogFile, RotationAtTheSizeLimit) {
    constexpr size_t mib = 1048576;
    struct {
        int limit_mib;
        size_t size_before;
        bool rotates;
    } cases[] = {
        {0, 3 * mib, false},  // 0: no limit
        {1, mib, false},      // not greater than the limit
        {1, mib + 1, true},
        {2, 2 * mib, false},
        {2, 2 * mib + 1, true},
    };
    for (const auto& c : cases) {
        std::string name = "rotate" + std::to_string(c.limit_mib) + "_" + std::to_string(c.size_before) + ".log";
        std::string file = path(name.c_str());
        std::string old_file = file + ".old";
        write_bytes(file, c.size_before, 'x');
        write_bytes(old_file, 10, 'o');  // a previous generation, replaced by a rotation
        ASSERT_EQ(0, log_open(LOG_TYPE_FILE, LOG_LEVEL_WARNING, file.c_str(), c.limit_mib, nullptr));
        log_write(LOG_LEVEL_WARNING, "after");
        if (c.rotates) log_write(LOG_LEVEL_WARNING, "again");  // the new file is far below the limit

        std::string text = read_file(file);
        std::string old_text = read_file(old_file);
        SCOPED_TRACE(name);
        if (c.rotates) {
            EXPECT_EQ(old_text.size(), c.size_before);
            EXPECT_TRUE(all_bytes_are(old_text, 'x'));
            std::vector<std::string> lines = read_lines(file);
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_EQ(parse_log_line(lines[0]).message, "after");
            EXPECT_EQ(parse_log_line(lines[1]).message, "again");
        } else {
            EXPECT_TRUE(old_text.size() == 10 && all_bytes_are(old_text, 'o')) << old_text.size();
            ASSERT_GT(text.size(), c.size_before);
            EXPECT_TRUE(all_bytes_are(text.substr(0, c.size_before), 'x'));
            std::string tail = text.substr(c.size_before);
            ASSERT_EQ(tail.back(), '\n');
            EXPECT_EQ(parse_log_line(tail.substr(0, tail.find('\n'))).message, "after");
        }
    }
}

TEST_F(LogFile, FailedRenameTruncatesWithTwoLines) {
    std::string file = path("held.log");
    std::string old_file = file + ".old";
    write_bytes(file, 1048577, 'x');
    // A directory that is not empty can be neither deleted nor replaced by the
    // rename, not even by root.
    fs::create_directories(old_file);
    write_bytes((fs::path(old_file) / "keep").string(), 4, 'k');
    ASSERT_EQ(0, log_open(LOG_TYPE_FILE, LOG_LEVEL_WARNING, file.c_str(), 1, nullptr));
    log_write(LOG_LEVEL_WARNING, "after");

    std::vector<std::string> lines = read_lines(file);
    ASSERT_EQ(lines.size(), 3u) << read_file(file).substr(0, 200);
    log_line first = parse_log_line(lines[0]);
    log_line second = parse_log_line(lines[1]);
    log_line third = parse_log_line(lines[2]);
    ASSERT_TRUE(first.valid && second.valid && third.valid);
    EXPECT_EQ(first.prefix, second.prefix);  // one clock reading for both
    std::string rename_start = "cannot rename log file \"" + file + "\" to \"" + old_file + "\": [";
    EXPECT_EQ(first.message.substr(0, rename_start.size()), rename_start);
    EXPECT_NE(first.message.find("] ", rename_start.size()), std::string::npos) << first.message;
    EXPECT_EQ(second.message, "Logfile \"" + file +
                                  "\" size reached configured limit LogFileSize. Renaming the logfile to \"" +
                                  old_file +
                                  "\" and starting a new logfile failed. The logfile was truncated and started "
                                  "from beginning.");
    EXPECT_EQ(third.message, "after");
    EXPECT_EQ(read_file((fs::path(old_file) / "keep").string()), "kkkk");
}

// A path of `length` bytes inside `base`, its directories created; every
// directory and the file are listed in `made` for the cleanup.
std::string path_of_length(const fs::path& base, size_t length, std::vector<std::string>* made) {
    std::string result = base.string();
    const std::string separator(1, static_cast<char>(fs::path::preferred_separator));
    while (length - result.size() > 200) {
        result += separator + std::string(150, 'd');
        fs::create_directories(result);
        made->push_back(result);
    }
    result += separator;
    result += std::string(length - result.size(), 'f');
    made->push_back(result);
    return result;
}

TEST_F(LogFile, PathOf2047BytesIsAccepted) {
    std::string file = path_of_length(dir_, MAX_LOG_FILE_PATH, &deep_paths_);
    ASSERT_EQ(file.size(), 2047u);
    ASSERT_EQ(0, log_open(LOG_TYPE_FILE, LOG_LEVEL_WARNING, file.c_str(), 1, nullptr));
    log_write(LOG_LEVEL_WARNING, "long path");
    std::vector<std::string> lines = read_lines(file);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(parse_log_line(lines[0]).message, "long path");
}

TEST_F(LogFile, OpeningFailuresAreReturned) {
    std::string too_long = path_of_length(dir_, MAX_LOG_FILE_PATH + 1, &deep_paths_);
    ASSERT_EQ(too_long.size(), 2048u);
    std::string missing = path("no_such_dir/agent.log");
    struct {
        std::string file;
        const char* message;
    } cases[] = {
        {too_long, "too long path for logfile"},
        {missing, "unable to open log file \\[.*agent\\.log\\]: \\[.*\\] .+"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(-1, log_open(LOG_TYPE_FILE, LOG_LEVEL_WARNING, c.file.c_str(), 1, &error));
        EXPECT_TRUE(testing::internal::RE::FullMatch(error, c.message)) << error;
        EXPECT_NE(log_type(), LOG_TYPE_FILE);  // the log stays where it was
    }
}

TEST_F(LogFile, LongMessagesAreWrittenWhole) {
    std::string file = path("long.log");
    ASSERT_EQ(0, log_open(LOG_TYPE_FILE, LOG_LEVEL_WARNING, file.c_str(), 1, nullptr));
    std::string message(70000, 'm');
    log_write(LOG_LEVEL_WARNING, "%s", message.c_str());
    std::vector<std::string> lines = read_lines(file);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(parse_log_line(lines[0]).message == message) << lines[0].size();
}

TEST_F(LogFile, FileTypeWithoutANameIsTheSystemType) {
#ifndef _WIN32
    // As on a host whose syslog daemon listens, whatever this machine has.
    syslog_functions saved = syslog_api();
    syslog_api().reachable = [](std::string*) { return true; };
    struct restore {
        syslog_functions saved;
        ~restore() { syslog_api() = saved; }
    } restore_at_end{saved};
#endif
    log_open(LOG_TYPE_FILE, LOG_LEVEL_WARNING, "", 1, nullptr);
    EXPECT_EQ(log_type(), LOG_TYPE_SYSTEM);
    log_close(nullptr);
    log_open(LOG_TYPE_FILE, LOG_LEVEL_WARNING, nullptr, 1, nullptr);
    EXPECT_EQ(log_type(), LOG_TYPE_SYSTEM);
    log_close(nullptr);
    log_open(LOG_TYPE_CONSOLE, LOG_LEVEL_DEBUG, nullptr, 1, nullptr);
    log_open(99, LOG_LEVEL_ERR, nullptr, 1, nullptr);  // unknown type: the threshold changes, the type stays
    EXPECT_EQ(log_type(), LOG_TYPE_CONSOLE);
    EXPECT_FALSE(log_level_enabled(LOG_LEVEL_WARNING));
    EXPECT_TRUE(log_level_enabled(LOG_LEVEL_ERR));
}

// ---- standard error

std::vector<std::string> split_stderr(std::string text) {
    std::erase(text, '\r');
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

TEST_F(LogFile, ConsoleLinesCarryLevelPrefixes) {
    log_open(LOG_TYPE_CONSOLE, LOG_LEVEL_DEBUG, nullptr, 1, nullptr);
    testing::internal::CaptureStderr();
    log_write(LOG_LEVEL_CRIT, "one");
    log_write(LOG_LEVEL_ERR, "two");
    log_write(LOG_LEVEL_WARNING, "three");
    log_write(LOG_LEVEL_DEBUG, "four");
    log_write(LOG_LEVEL_INFORMATION, "five");
    log_write(LOG_LEVEL_INFORMATION, "%s", std::string(70000, 'z').c_str());
    std::vector<std::string> lines = split_stderr(testing::internal::GetCapturedStderr());

    std::string start = format_string("%s [%li]: ", program_name().c_str(), kvr_thread_id());
    std::vector<std::string> expected = {start + "ERROR: one", start + "Error: two", start + "Warning: three",
                                         start + "DEBUG: four", start + "five",
                                         start + std::string(65535, 'z')};  // cut to the 65,536-byte buffer
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(lines[i] == expected[i]) << i << ": " << lines[i].substr(0, 100) << " (" << lines[i].size() << " bytes)";
}

// ---- error texts and names

TEST(ErrorText, ErrnoText) {
    for (int error : {ENOENT, EACCES, EINVAL, EEXIST})
        EXPECT_EQ(std::string(errno_text(error)), "[" + std::to_string(error) + "] " + strerror(error));
}

TEST(ErrorText, StorageIsPerThreadAndPerFunction) {
    const char* mine = errno_text(ENOENT);
    std::string expected = mine;
    std::string theirs;
    std::thread other([&] { theirs = errno_text(EACCES); });
    other.join();
    system_error_text(5);
    EXPECT_EQ(std::string(mine), expected);  // untouched by the other thread and the other function
    EXPECT_EQ(theirs, "[" + std::to_string(EACCES) + "] " + strerror(EACCES));
}

TEST(SourceName, DefaultAndCutToWholeCharacters) {
    EXPECT_EQ(log_source_name(), "Kelvor Agent");
    std::string accented;
    for (int i = 0; i < 40; ++i) accented += "\xC3\xA9";  // 40 two-byte characters, 80 bytes
    set_log_source_name(accented);
    EXPECT_EQ(log_source_name(), accented.substr(0, 62));
    set_log_source_name(std::string(63, 'n'));
    EXPECT_EQ(log_source_name(), std::string(63, 'n'));
    set_log_source_name("Kelvor Agent");
}

}  // namespace
