#include "kvrexec/execute.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kvrbase/common.h"
#include "kvrbase/str.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace {

std::string child(const std::string& args) {
    // The helper sits beside the test binary, which ctest starts in its own directory.
#ifdef _WIN32
    return std::string(KVR_EXEC_CHILD) + " " + args;
#else
    return std::string("./") + KVR_EXEC_CHILD + " " + args;
#endif
}

bool process_alive(long pid) {
#ifdef _WIN32
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (h == nullptr) return false;
    bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    CloseHandle(h);
    return alive;
#else
    // A killed process may linger as a zombie until it is reaped: that counts as gone.
    FILE* f = fopen(format_string("/proc/%ld/stat", pid).c_str(), "r");
    if (f == nullptr) return false;
    char state = '?';
    int matched = fscanf(f, "%*d %*s %c", &state);
    fclose(f);
    return matched == 1 && state != 'Z' && state != 'X';
#endif
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(Execute, CollectsOutput) {
    std::string output, error;
    ASSERT_EQ(SUCCEED, execute_command(child("print 5").c_str(), &output, &error, 5));
    EXPECT_EQ("aaaaa", output);
    EXPECT_EQ("", error);
    ASSERT_EQ(SUCCEED, execute_command("echo hello", &output, &error, 5));
    EXPECT_EQ(0u, output.find("hello"));
}

TEST(Execute, OutputLimit) {
    std::string output, error;
    ASSERT_EQ(SUCCEED, execute_command(child("print 524287").c_str(), &output, &error, 10));
    EXPECT_EQ(MAX_EXECUTE_OUTPUT, output.size());
    output = "kept";
    EXPECT_EQ(FAIL, execute_command(child("print 524288").c_str(), &output, &error, 10));
    EXPECT_EQ("", error);
    EXPECT_EQ("kept", output);
}

TEST(Execute, TimeoutKillsTheCommandAndItsChildren) {
    std::string output, error;
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(TIMEOUT_ERROR, execute_command(child("spawn 30").c_str(), &output, &error, 2));
    double took = seconds_since(start);
    EXPECT_EQ("Timeout while executing a shell script.", error);
    EXPECT_GE(took, 1.9);
    EXPECT_LT(took, 6.0);
}

TEST(Execute, ClosedOutputStillWaitsForTheProcess) {
    std::string output, error;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(TIMEOUT_ERROR, execute_command(child("quiet 30").c_str(), &output, &error, 2));
    EXPECT_GE(seconds_since(start), 1.9);
    EXPECT_EQ("Timeout while executing a shell script.", error);
    // Within the limit a quiet command is simply waited for.
    EXPECT_EQ(SUCCEED, execute_command(child("quiet 1").c_str(), &output, &error, 5));
    EXPECT_EQ("", output);
}

TEST(Execute, GrandchildrenDoNotOutliveTheCommand) {
    // The command ends at once and leaves a sleeping grandchild that does not
    // hold the output; the runner must take it down all the same.
    std::string output, error;
    ASSERT_EQ(SUCCEED, execute_command(child("spawn 0").c_str(), &output, &error, 5));
    long pid = atol(output.c_str());
    ASSERT_GT(pid, 0) << output;
    bool alive = true;
    for (int i = 0; i < 100 && alive; ++i) {
        alive = process_alive(pid);
        if (alive) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(alive) << "grandchild " << pid << " still runs";
}

TEST(Execute, ParallelCommandsGetTheirOwnOutput) {
    constexpr int n = 10;
    std::vector<std::string> outputs(n);
    std::vector<int> results(n, -99);
    std::vector<std::thread> threads;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            std::string error;
            results[i] = execute_command(child(format_string("print %d", i + 1)).c_str(), &outputs[i], &error, 10);
        });
    }
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(SUCCEED, results[i]) << i;
        EXPECT_EQ(std::string(static_cast<size_t>(i + 1), 'a'), outputs[i]) << i;
    }
    EXPECT_LT(seconds_since(start), 9.0);
}

#ifdef _WIN32
// Any handle of the agent that is inheritable at the moment a command starts
// (a socket Winsock accepted, a pipe end made for another command) stays
// with the agent: the command, running, must not hold it open.
TEST(Execute, CommandHoldsNoInheritableHandleOfTheAgent) {
    SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inheritable, 0));
    std::string name = format_string("kvr_exec_started_%lu", GetCurrentProcessId());
    HANDLE started = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
    ASSERT_NE(nullptr, started);

    int result = -99;
    std::thread command([&] {
        std::string output, error;
        result = execute_command(child("signal 6 " + name).c_str(), &output, &error, 30);
    });
    bool ran = WaitForSingleObject(started, 20000) == WAIT_OBJECT_0;
    CloseHandle(write_end);
    // The read end breaks once no write end is left; a command that inherited
    // one keeps it whole until it exits, six seconds later.
    auto closed = std::chrono::steady_clock::now();
    bool broken = false;
    while (!broken && seconds_since(closed) < 2.0) {
        DWORD available = 0;
        broken = !PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr) &&
                 GetLastError() == ERROR_BROKEN_PIPE;
        if (!broken) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    command.join();
    CloseHandle(read_end);
    CloseHandle(started);
    ASSERT_TRUE(ran) << "the command did not start";
    EXPECT_TRUE(broken) << "the running command holds the agent's inheritable pipe end";
    EXPECT_EQ(SUCCEED, result);
}
#endif

TEST(Execute, NowaitReturnsAtOnce) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SUCCEED, kvr_execute_nowait(child("sleep 3").c_str()));
    EXPECT_LT(seconds_since(start), 2.0);
}

}  // namespace
