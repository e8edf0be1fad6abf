// Several agent processes sharing one log file: two writer processes append
// 10,000 lines each at the same time, with and without a rotation on the way;
// no line may be lost, doubled, cut or mixed with another.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kvrlog/log_test_support.h"

namespace {

using SharedLogFile = LogFileTest;

// "writer A line 000123 " and 48 points, exactly as the writer helper makes it.
bool parse_writer_message(const std::string& message, int* who, int* index) {
    const std::string points(48, '.');
    if (message.size() != 21 + points.size() || message.compare(0, 7, "writer ") != 0 ||
        message.compare(8, 6, " line ") != 0 || message[20] != ' ' || message.compare(21, points.size(), points) != 0)
        return false;
    if (message[7] != 'A' && message[7] != 'B') return false;
    *who = message[7] == 'A' ? 0 : 1;
    *index = 0;
    for (size_t i = 14; i < 20; ++i) {
        if (message[i] < '0' || message[i] > '9') return false;
        *index = *index * 10 + (message[i] - '0');
    }
    return true;
}

TEST_F(SharedLogFile, TwoProcessesLoseAndInterleaveNoLine) {
    constexpr int lines_per_writer = 10000;
    const std::string writer = program_beside_me(KVR_LOG_WRITER);
    struct {
        const char* limit_mib;
        bool rotates;  // 20,000 lines of about 90 bytes pass 1 MiB once
    } cases[] = {{"0", false}, {"1", true}};

    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("LogFileSize ") + c.limit_mib);
        std::string file = path((std::string("shared") + c.limit_mib + ".log").c_str());
        const std::string count = std::to_string(lines_per_writer);
        child_handle first = start_child(writer, {file, c.limit_mib, "A", count});
        child_handle second = start_child(writer, {file, c.limit_mib, "B", count});
        ASSERT_TRUE(first && second) << writer;
        EXPECT_EQ(wait_child(first.get(), 300), 0);
        EXPECT_EQ(wait_child(second.get(), 300), 0);

        std::vector<std::string> lines;
        if (std::filesystem::exists(file + ".old")) lines = read_lines(file + ".old");
        EXPECT_EQ(std::filesystem::exists(file + ".old"), c.rotates);
        for (std::string& line : read_lines(file)) lines.push_back(std::move(line));

        int next[2] = {0, 0};
        size_t bad_lines = 0;
        for (const std::string& line : lines) {
            log_line parsed = parse_log_line(line);
            int who = -1;
            int index = -1;
            if (!parsed.valid || !parse_writer_message(parsed.message, &who, &index)) {
                if (++bad_lines <= 3) ADD_FAILURE() << "malformed line: " << line.substr(0, 200);
                continue;
            }
            // Each writer's lines appear once each, in the order it wrote them.
            if (index != next[who] && ++bad_lines <= 3)
                ADD_FAILURE() << "writer " << who << " line " << index << " where " << next[who] << " was due";
            next[who] = index + 1;
        }
        EXPECT_EQ(bad_lines, 0u);
        EXPECT_EQ(lines.size(), 2u * lines_per_writer);
        EXPECT_EQ(next[0], lines_per_writer);
        EXPECT_EQ(next[1], lines_per_writer);
    }
}

}  // namespace
