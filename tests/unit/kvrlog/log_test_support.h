// Fixtures of the log tests: a fresh directory per test, whole-file reads
// without the carriage returns of Windows text mode, and the line prefix.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "kvrlog/log.h"
#include "kvrlog/test_process.h"

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string result = text.str();
    std::erase(result, '\r');
    return result;
}

inline std::vector<std::string> read_lines(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::string text = read_file(path);
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size()) lines.push_back(text.substr(start) + "<no line end>");
    return lines;
}

// A log line split at its prefix "%6li:%.4d%.2d%.2d:%.2d%.2d%.2d.%03ld ".
struct log_line {
    bool valid = false;
    std::string prefix;  // up to and including the blank
    long thread_id = 0;
    std::string date;    // YYYYMMDD
    std::string message;
};

// Parsed by hand: std::regex recurses per character and cannot take the
// 70,000-byte lines of these tests.
inline log_line parse_log_line(const std::string& line) {
    log_line parsed;
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon < 6) return parsed;
    size_t digits = line.find_first_not_of(' ');
    if (digits >= colon || (digits > 0 && colon != 6)) return parsed;  // right-aligned in six columns
    auto all_digits = [&](size_t from, size_t count) {
        if (from + count > line.size()) return false;
        for (size_t i = from; i < from + count; ++i)
            if (line[i] < '0' || line[i] > '9') return false;
        return true;
    };
    // "TTTTTT:YYYYMMDD:HHMMSS.mmm "
    size_t p = colon + 1;
    if (!all_digits(digits, colon - digits) || !all_digits(p, 8) || line.size() < p + 20 || line[p + 8] != ':' ||
        !all_digits(p + 9, 6) || line[p + 15] != '.' || !all_digits(p + 16, 3) || line[p + 19] != ' ')
        return parsed;
    parsed.valid = true;
    parsed.prefix = line.substr(0, p + 20);
    parsed.thread_id = std::stol(line.substr(digits, colon - digits));
    parsed.date = line.substr(p, 8);
    parsed.message = line.substr(p + 20);
    return parsed;
}

// Each test gets its own directory and leaves the log as console output at
// the default level, so that tests sharing one process (Wine) start alike.
class LogFileTest : public testing::Test {
protected:
    void SetUp() override {
        const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
        // Named after the test and this build's program, not the process: the
        // child process of a death test then works in its parent's directory,
        // which the parent removes, and builds running at once stay apart.
        std::string name = std::string("kvr_log_") + info->test_suite_name() + "_" + info->name() + "_" +
                           std::to_string(std::hash<std::string>{}(program_beside_me("")) % 1000000007u);
        for (char& c : name)
            if (c == '/') c = '_';
        dir_ = std::filesystem::temp_directory_path() / name;
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        log_close(nullptr);
        log_open(LOG_TYPE_CONSOLE, LOG_LEVEL_WARNING, nullptr, 1, nullptr);
        std::error_code ignored;
        // Paths longer than MAX_PATH cannot be listed by the MinGW run time,
        // so what a test made that deep it names here, deepest first.
        for (auto p = deep_paths_.rbegin(); p != deep_paths_.rend(); ++p) std::filesystem::remove(*p, ignored);
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string path(const char* name) const { return (dir_ / name).string(); }

    std::filesystem::path dir_;
    std::vector<std::string> deep_paths_;
};
