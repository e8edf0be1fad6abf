// Child processes of the log tests on Linux: posix_spawn and a bounded wait.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kvrlog/test_process.h"

extern char** environ;

struct child_process {
    pid_t pid = -1;
    bool reaped = false;
};

void child_deleter::operator()(child_process* child) const {
    if (!child->reaped && child->pid > 0) {
        kill(child->pid, SIGKILL);
        waitpid(child->pid, nullptr, 0);
    }
    std::default_delete<child_process>()(child);
}

std::string program_beside_me(const char* name) {
    std::string self(4096, '\0');
    ssize_t n = readlink("/proc/self/exe", self.data(), self.size());
    self.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return self.substr(0, self.find_last_of('/') + 1) + name;
}

child_handle start_child(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    child_handle child(std::make_unique<child_process>().release());
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return nullptr;
    child->pid = pid;
    return child;
}

int wait_child(child_process* child, int timeout_seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        pid_t rc = waitpid(child->pid, &status, WNOHANG);
        if (rc == child->pid) {
            child->reaped = true;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (rc < 0) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

long current_process_id() { return static_cast<long>(getpid()); }
