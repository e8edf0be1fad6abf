#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "kvrbase/common.h"
#include "kvrbase/str.h"
#include "kvrbase/unique_handle.h"
#include "kvrexec/execute.h"
#include "kvrlog/log.h"
#include "threads/stop_fd_posix.h"
#include "threads/threads.h"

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
        // A stop ends the command as its time limit would.
        int rc = kvr_poll_or_stop(&pfd, 1, static_cast<int>(left));
        if (rc == KVR_POLL_STOPPED) return read_status::timeout;
        if (rc < 0) {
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

// Waits for the command until the deadline or a stop request; true when it
// has ended. A process descriptor wakes the wait the moment it ends; kernels
// without one get a short polling interval instead.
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
            if (kvr_poll_or_stop(&pfd, 1, static_cast<int>(left)) == KVR_POLL_STOPPED) return false;
        } else {
            if (kvr_stop_requested()) return false;
            struct timespec pause = {0, 2 * 1000000};
            nanosleep(&pause, nullptr);
        }
    }
}

// The signal that tells a guard that the thread which started it has gone.
constexpr int agent_gone_signal = SIGTERM;

void on_agent_gone(int) { kill(0, SIGKILL); }

// What a guard needs, made before the fork: after it only system calls are
// made, as the other threads of the agent may hold any lock.
struct guard_plan {
    pid_t agent;
    int stdout_fd;
    unsigned max_fd;
    char* const* argv;
};

[[noreturn]] void run_guard(const guard_plan& plan) {
    // The command's group, led by the guard, so that one kill ends all of it.
    setpgid(0, 0);
    struct sigaction gone = {};
    gone.sa_handler = on_agent_gone;
    sigaction(agent_gone_signal, &gone, nullptr);
    sigset_t only_gone;
    sigfillset(&only_gone);
    sigdelset(&only_gone, agent_gone_signal);
    sigprocmask(SIG_SETMASK, &only_gone, nullptr);
    prctl(PR_SET_PDEATHSIG, agent_gone_signal);
    if (getppid() != plan.agent) kill(0, SIGKILL);  // gone before the request was made

    // Standard output and error on the pipe, standard input the agent's; no
    // other descriptor of the agent stays open in the guard or the command.
    // Standard input stays only if it is the agent's own: a descriptor that
    // took its number (the agent started without one) is closed, as an exec
    // would close it.
    int input_flags = fcntl(STDIN_FILENO, F_GETFD);
    if (input_flags != -1 && (input_flags & FD_CLOEXEC)) close(STDIN_FILENO);
    int out = plan.stdout_fd < 3 ? fcntl(plan.stdout_fd, F_DUPFD, 3) : plan.stdout_fd;
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    if (close_range(3, ~0U, 0) != 0)
        for (unsigned fd = 3; fd < plan.max_fd; ++fd) close(static_cast<int>(fd));

    pid_t shell = fork();
    if (shell == 0) {
        // Default handling and nothing blocked, whatever the agent had set.
        struct sigaction standard = {};
        standard.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig)
            if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &standard, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve("/bin/sh", plan.argv, environ);
        _exit(127);
    }
    // The guard holds no end of the pipe: the output ends when the command's
    // processes have closed it.
    close(STDOUT_FILENO);
    close(STDERR_FILENO);
    int status = 0;
    while (shell > 0 && waitpid(shell, &status, 0) < 0 && errno == EINTR) {
    }
    _exit(shell > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

// Starts the command under a guard that leads its process group and kills the
// whole group when the agent's thread that started it ends, however it ends:
// a killed agent leaves no command behind. 0 with the guard's pid, or errno.
int spawn_guarded(const char* command, int stdout_fd, pid_t* pid) {
    char sh[] = "/bin/sh", dash_c[] = "-c";
    std::string text = command;
    char* argv[] = {sh, dash_c, text.data(), nullptr};
    struct rlimit files = {};
    guard_plan plan{getpid(), stdout_fd, 65536, argv};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY && files.rlim_cur < 1048576)
        plan.max_fd = static_cast<unsigned>(files.rlim_cur);
    pid_t child = fork();
    if (child < 0) return errno;
    if (child == 0) run_guard(plan);
    setpgid(child, child);  // also here, so that a kill made at once reaches the group
    *pid = child;
    return 0;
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
        int rc = spawn_guarded(command, write_end.get(), &group.pid);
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
