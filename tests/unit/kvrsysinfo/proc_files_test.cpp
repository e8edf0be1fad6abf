// The held process files over real child processes: every descriptor the
// table holds is accounted for, processes that end lose their files, the
// bound holds, and a reused process number (forced in a PID namespace of the
// test's own) is read afresh, never through the ended process's files.
#include "kvrsysinfo/linux/proc_files.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

size_t open_descriptors() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// A child that names itself and waits to be killed; `touch_kb` of memory it
// writes to first, so that its resident size tells it apart.
pid_t start_named(const std::string& name, size_t touch_kb = 0) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (touch_kb > 0) {
            void* memory = mmap(nullptr, touch_kb * 1024, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (memory == MAP_FAILED) _exit(1);
            volatile char* bytes = static_cast<volatile char*>(memory);
            for (size_t i = 0; i < touch_kb * 1024; i += 512) bytes[i] = 1;
        }
        // Named last: a name seen means the memory is in place.
        prctl(PR_SET_NAME, name.c_str());
        for (;;) pause();
    }
    return pid;
}

std::string comm_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string text;
    std::getline(in, text);
    return text;
}

// Bounded: a child names itself within moments of its start.
bool wait_named(pid_t pid, const std::string& name) {
    for (int i = 0; i < 2000; ++i) {
        if (comm_of(pid) == name) return true;
        usleep(1000);
    }
    return false;
}

void stop(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

std::map<pid_t, std::string> walk_names(proc_file_table& table, const std::string& prefix,
                                        bool read_figures = false) {
    std::map<pid_t, std::string> seen;
    EXPECT_EQ(0, table.walk([&](pid_t id, std::string_view name) {
        if (name.substr(0, prefix.size()) == prefix) {
            seen[id] = std::string(name);
            char text[256];
            if (read_figures) {
                EXPECT_GT(table.read(id, PROC_FILE_STATM, text, sizeof text), 0) << name;
            }
        }
        return true;
    }));
    return seen;
}

class HeldProcessFiles : public ::testing::Test {
protected:
    std::string prefix = "kvrf" + std::to_string(getpid() % 100000);
    std::vector<pid_t> children;

    void start(int count) {
        for (int i = 0; i < count; ++i) {
            const std::string name = prefix + "_" + std::to_string(i);
            children.push_back(start_named(name));
            ASSERT_GT(children.back(), 0);
            ASSERT_TRUE(wait_named(children.back(), name));
        }
    }
    void TearDown() override {
        for (pid_t pid : children) stop(pid);
    }
};

TEST_F(HeldProcessFiles, HoldsExactlyTheDescriptorsItCountsAndClosesThoseOfEndedProcesses) {
    start(6);
    const size_t before = open_descriptors();
    {
        proc_file_table table("/proc", 4096);
        // The table's own directory is one descriptor.
        ASSERT_EQ(before + 1, open_descriptors());
        for (int pass = 0; pass < 3; ++pass) {
            auto seen = walk_names(table, prefix, true);
            EXPECT_EQ(6u, seen.size()) << pass;
            EXPECT_EQ(before + 1 + table.held(), open_descriptors()) << pass;
        }
        for (pid_t pid : children) EXPECT_EQ(2u, table.files_held(pid));  // name and figures
        // Two processes end between walks: their name and figure files go.
        const pid_t ended[] = {children[0], children[1]};
        for (pid_t pid : ended) stop(pid);
        children.erase(children.begin(), children.begin() + 2);
        auto seen = walk_names(table, prefix, true);
        EXPECT_EQ(4u, seen.size());
        for (pid_t pid : ended) EXPECT_EQ(0u, table.files_held(pid));
        for (pid_t pid : children) EXPECT_EQ(2u, table.files_held(pid));
        EXPECT_EQ(before + 1 + table.held(), open_descriptors());
    }
    EXPECT_EQ(before, open_descriptors());
}

TEST_F(HeldProcessFiles, ReadsEveryProcessPastTheBoundWithoutHoldingMore) {
    start(8);
    const size_t before = open_descriptors();
    for (size_t bound : {0u, 1u, 5u}) {
        proc_file_table table("/proc", bound);
        for (int pass = 0; pass < 2; ++pass) {
            auto seen = walk_names(table, prefix, true);
            EXPECT_EQ(8u, seen.size()) << bound;
            for (pid_t pid : children) EXPECT_EQ(comm_of(pid), seen[pid]) << bound;
            EXPECT_LE(table.held(), bound);
            EXPECT_EQ(before + 1 + table.held(), open_descriptors()) << bound;
        }
    }
}

TEST_F(HeldProcessFiles, KeepsTheFilesPastAWalkCutShort) {
    start(3);
    proc_file_table table("/proc", 4096);
    walk_names(table, prefix);
    const size_t held = table.held();
    int visited = 0;
    ASSERT_EQ(0, table.walk([&](pid_t, std::string_view) { return ++visited < 2; }));
    EXPECT_EQ(2, visited);
    EXPECT_EQ(held, table.held());
    EXPECT_EQ(3u, walk_names(table, prefix).size());
}

TEST(HeldProcessFilesRoot, FailsTheWalkOfAMissingRootAndReadsNothing) {
    proc_file_table table("/nonexistent-proc-root", 16);
    EXPECT_EQ(-1, table.walk([](pid_t, std::string_view) { return true; }));
    char text[64];
    EXPECT_EQ(-1, table.read(1, PROC_FILE_COMM, text, sizeof text));
}

// Resident kilobytes from a statm text (pages).
long resident_kb(const char* statm) {
    long size = 0, resident = 0;
    if (sscanf(statm, "%ld %ld", &size, &resident) != 2) return -1;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// In the child that is PID 1 of a new namespace with its own /proc: a first
// process is read and held, ends, and a second one is given its number. The
// text of the first failure, or empty.
std::string reuse_in_namespace() {
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "private mounts";
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) return "mount proc";
    proc_file_table table("/proc", 64);
    const pid_t first = start_named("reusefirst", 16384);
    if (!wait_named(first, "reusefirst")) return "first process unnamed";
    char text[256];
    long first_kb = -1;
    walk_names(table, "reuse");
    if (table.read(first, PROC_FILE_STATM, text, sizeof text) <= 0) return "first figures unread";
    first_kb = resident_kb(text);
    stop(first);
    std::ofstream("/proc/sys/kernel/ns_last_pid") << first - 1 << std::flush;
    const pid_t second = start_named("reusesecond");
    if (second != first) {
        stop(second);
        return "number not reused (" + std::to_string(second) + ")";
    }
    std::string failure;
    if (!wait_named(second, "reusesecond")) failure = "second process unnamed";
    auto seen = walk_names(table, "reuse");
    if (failure.empty() && (seen.size() != 1 || seen[second] != "reusesecond"))
        failure = "walk after reuse saw " + std::to_string(seen.size()) + " named " + seen[second];
    if (failure.empty() && table.read(second, PROC_FILE_STATM, text, sizeof text) <= 0)
        failure = "second figures unread";
    if (failure.empty() && resident_kb(text) >= first_kb - 8192)
        failure = "second resident " + std::to_string(resident_kb(text)) + " kB is the first's " +
                  std::to_string(first_kb) + " kB";
    stop(second);
    return failure;
}

TEST(HeldProcessFilesReuse, ReadsAReusedNumberAsTheNewProcess) {
    int report[2];
    ASSERT_EQ(0, pipe(report));
    const pid_t outer = fork();
    ASSERT_GE(outer, 0);
    if (outer == 0) {
        close(report[0]);
        std::string text = "skip: no PID namespace";
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) == 0) {
            const pid_t init = fork();
            if (init == 0) {
                const std::string failure = reuse_in_namespace();
                const std::string line = failure.empty() ? "ok" : failure;
                ssize_t n = write(report[1], line.data(), line.size());
                _exit(n < 0 ? 2 : 0);
            }
            int status = 0;
            waitpid(init, &status, 0);
            _exit(0);
        }
        ssize_t n = write(report[1], text.data(), text.size());
        _exit(n < 0 ? 2 : 0);
    }
    close(report[1]);
    std::string got;
    char buffer[256];
    for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
    close(report[0]);
    int status = 0;
    waitpid(outer, &status, 0);
    if (got.rfind("skip:", 0) == 0) GTEST_SKIP() << got;
    EXPECT_EQ("ok", got);
}

}  // namespace
