#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "kvrcommon/common.h"
#include "kvrcommon/str.h"
#include "kvrcommon/unique_handle.h"
#include "kvrexec/execute.h"
#include "kvrlog/log.h"

extern char** environ;

namespace {

int64_t monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The child's whole process group goes when the command is done: what
// terminating the job does on Windows.
struct process_group {
    pid_t pid = -1;
    bool reaped = false;
    ~process_group() {
        if (pid <= 0) return;
        kill(-pid, SIGKILL);
        if (!reaped) {
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
};

enum class read_status { done, timeout, failed };

read_status read_output(int fd, std::string& output, int64_t deadline) {
    char piece[EXECUTE_READ_PIECE];
    for (;;) {
        int64_t left = deadline - monotonic_ms();
        if (left <= 0) return read_status::timeout;
        struct pollfd pfd = {fd, POLLIN, 0};
        int rc = poll(&pfd, 1, static_cast<int>(left));
        if (rc < 0) {
            if (errno == EINTR) continue;
            log_write(LOG_LEVEL_ERR, "cannot read command output: %s", errno_text(errno));
            return read_status::failed;
        }
        if (rc == 0) continue;  // the deadline is checked at the top
        ssize_t n = read(fd, piece, sizeof(piece));
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            log_write(LOG_LEVEL_ERR, "cannot read command output: %s", errno_text(errno));
            return read_status::failed;
        }
        if (n == 0) return read_status::done;  // every holder of the write end has closed it
        if (output.size() + static_cast<size_t>(n) > MAX_EXECUTE_OUTPUT) {
            log_write(LOG_LEVEL_ERR, "command output exceeded limit of %d KB", 512);
            return read_status::failed;
        }
        // A NUL byte ends the piece, as the output is text.
        size_t len = strnlen(piece, static_cast<size_t>(n));
        output.append(piece, len);
    }
}

// Waits for the shell itself until the deadline; true when it has ended. A
// process descriptor wakes the wait the moment the shell ends; kernels without
// one get a short polling interval instead.
bool wait_until(pid_t pid, int64_t deadline) {
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    unique_fd guard(pidfd);
    for (;;) {
        pid_t rc = waitpid(pid, nullptr, WNOHANG);
        if (rc == pid || (rc < 0 && errno != EINTR)) return true;
        int64_t left = deadline - monotonic_ms();
        if (left <= 0) return false;
        if (pidfd >= 0) {
            struct pollfd pfd = {pidfd, POLLIN, 0};
            poll(&pfd, 1, static_cast<int>(left));
        } else {
            struct timespec pause = {0, 2 * 1000000};
            nanosleep(&pause, nullptr);
        }
    }
}

int spawn_shell(const char* command, int stdout_fd, bool new_group, pid_t* pid) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    if (stdout_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDERR_FILENO);
    }
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (new_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attr, 0);
    }
    // The child starts with default signal handling and nothing blocked,
    // whatever the agent's threads have set for themselves.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, flags);

    char sh[] = "/bin/sh", dash_c[] = "-c";
    std::string text = command;
    char* argv[] = {sh, dash_c, text.data(), nullptr};
    int rc = posix_spawn(pid, "/bin/sh", &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc;
}

}  // namespace

int execute_command(const char* command, std::string* output, std::string* error, int timeout_seconds) {
    std::string collected;
    std::string local_error;
    std::string& err = error != nullptr ? *error : local_error;
    err.clear();

    int ret = SUCCEED;
    {
        int fds[2];
        // Close-on-exec: no other command started meanwhile inherits this pipe.
        if (pipe2(fds, O_CLOEXEC) != 0) {
            err = format_string("unable to create a pipe: %s", errno_text(errno));
            log_write(LOG_LEVEL_WARNING, "%s", err.c_str());
            return FAIL;
        }
        unique_fd read_end(fds[0]), write_end(fds[1]);

        process_group group;
        int rc = spawn_shell(command, write_end.get(), true, &group.pid);
        if (rc != 0) {
            group.pid = -1;
            err = format_string("unable to create process [/bin/sh -c \"%s\"]: %s", command, errno_text(rc));
            log_write(LOG_LEVEL_WARNING, "%s", err.c_str());
            return FAIL;
        }
        write_end.reset();

        int64_t deadline = monotonic_ms() + static_cast<int64_t>(timeout_seconds) * 1000;
        switch (read_output(read_end.get(), collected, deadline)) {
            case read_status::timeout: ret = TIMEOUT_ERROR; break;
            case read_status::failed: ret = FAIL; break;
            case read_status::done:
                if (wait_until(group.pid, deadline))
                    group.reaped = true;
                else
                    ret = TIMEOUT_ERROR;
                break;
        }
    }

    return finish_execute(ret, err, collected, output);
}

int kvr_execute_nowait(const char* command) {
    log_write(LOG_LEVEL_DEBUG, "%s(): executing [%s]", "kvr_execute_nowait", command);
    // A detached grandchild: the agent never waits for it and leaves no zombie.
    pid_t pid = -1;
    int rc = spawn_shell((std::string("(") + command + ") >/dev/null 2>&1 </dev/null &").c_str(), -1, true, &pid);
    if (rc != 0) {
        log_write(LOG_LEVEL_WARNING, "failed to create process for [%s]: %s", command, errno_text(rc));
        return FAIL;
    }
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return SUCCEED;
}
