// Test command for the runner: "print N" writes N bytes of 'a'; "sleep S"
// sleeps; "quiet S" closes its output, then sleeps; "spawn S" starts a child
// that sleeps 30 seconds without holding the output, prints the child's pid
// and sleeps S seconds itself; "late S TEXT" sleeps, then prints TEXT;
// "pipe S NAME" (Windows) makes eight instances of the named pipe
// \\.\pipe\NAME that are never written to, prints "ready" and sleeps;
// "signal S NAME" (Windows) sets the named event NAME, then sleeps.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

void sleep_seconds(int s) { std::this_thread::sleep_for(std::chrono::seconds(s)); }

void close_output() {
    fflush(stdout);
    fclose(stdout);
    fclose(stderr);
#ifndef _WIN32
    close(1);
    close(2);
#endif
}

long spawn_sleeper(const char* self, const char* seconds) {
#ifdef _WIN32
    std::string cmd = std::string("\"") + self + "\" sleep " + seconds;
    // No standard handles at all: without STARTF_USESTDHANDLES the child could
    // get this process's own, the runner's pipe among them.
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = si.hStdOutput = si.hStdError = nullptr;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
        return -1;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return static_cast<long>(pi.dwProcessId);
#else
    pid_t pid;
    std::string a0 = self, a1 = "sleep", a2 = seconds;
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&pid, self, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    return static_cast<long>(pid);
#endif
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    std::string mode = argv[1];
    int n = atoi(argv[2]);
    if (mode == "print") {
        std::string out(static_cast<size_t>(n), 'a');
        fwrite(out.data(), 1, out.size(), stdout);
        return 0;
    }
    if (mode == "sleep") {
        sleep_seconds(n);
        return 0;
    }
    if (mode == "late" && argc > 3) {
        sleep_seconds(n);
        printf("%s\n", argv[3]);
        return 0;
    }
    if (mode == "quiet") {
        close_output();
        sleep_seconds(n);
        return 0;
    }
#ifdef _WIN32
    if (mode == "pipe" && argc > 3) {
        std::string name = std::string("\\\\.\\pipe\\") + argv[3];
        for (int i = 0; i < 8; ++i) {
            HANDLE pipe = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                                           PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
            if (pipe == INVALID_HANDLE_VALUE) return 3;
        }
        printf("ready\n");
        fflush(stdout);
        sleep_seconds(n);
        return 0;
    }
    if (mode == "signal" && argc > 3) {
        HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[3]);
        if (event == nullptr || !SetEvent(event)) return 3;
        sleep_seconds(n);
        return 0;
    }
#endif
    if (mode == "spawn") {
        printf("%ld\n", spawn_sleeper(argv[0], "30"));
        fflush(stdout);
        sleep_seconds(n);
        return 0;
    }
    return 2;
}
