// The service tasks on Linux: a systemd unit in /etc/systemd/system, enabled,
// started, stopped and disabled through systemctl. Without a running systemd
// the unit is still written and removed; starting and stopping fail.
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "kelvor_agent/agent_config.h"
#include "kelvor_agent/agent_main.h"
#include "kelvor_agent/service.h"
#include "kelvor_agent/systemd_unit.h"
#include "kvrbase/common.h"
#include "kvrbase/str.h"
#include "kvrlog/log.h"

extern char** environ;

namespace {

// Where units are installed, and what exists only while systemd runs (the
// test that sd_booted() makes).
constexpr const char* unit_directory = "/etc/systemd/system";
constexpr const char* systemd_runtime_directory = "/run/systemd/system";

std::string unit_name() {
    const std::string& host = service_host_name();
    return systemd_unit_name(!host.empty(), host);
}

// Refuses a unit name that no file can have, before anything is written or run.
bool unit_name_usable(const std::string& unit, const char* action) {
    std::optional<std::string> problem = systemd_unit_name_problem(unit);
    if (!problem) return true;
    print_error("ERROR: cannot %s service [%s]: %s", action, unit.c_str(), problem->c_str());
    return false;
}

std::string unit_path(const std::string& unit) { return std::string(unit_directory) + "/" + unit; }

bool systemd_running() {
    struct stat st;
    return lstat(systemd_runtime_directory, &st) == 0 && S_ISDIR(st.st_mode);
}

std::string systemd_missing_text() {
    return format_string("systemd is not running (no %s)", systemd_runtime_directory);
}

// Runs "systemctl <verb> [unit]" with the agent's standard streams; an empty
// text on success, otherwise why it failed.
std::string run_systemctl(const char* verb, const std::string& unit) {
    std::vector<std::string> words = {"systemctl", verb};
    if (!unit.empty()) words.push_back(unit);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "systemctl", nullptr, nullptr, argv.data(), environ);
    if (rc != 0) return format_string("cannot run systemctl: %s", errno_text(rc));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return format_string("cannot wait for systemctl: %s", errno_text(errno));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    if (WIFEXITED(status)) return format_string("systemctl %s exited with status %d", verb, WEXITSTATUS(status));
    return format_string("systemctl %s ended by signal %d", verb, WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

std::string absolute(const std::string& path) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(path, ec);
    return ec ? path : p.lexically_normal().string();
}

// The running program's own file: argv[0] may be a bare name found on PATH.
std::string program_file(const char* argv0) {
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? absolute(argv0) : self.string();
}

bool world_readable(const std::string& path) {
    struct stat st;
    // A file that does not exist yet is judged when it is written.
    if (stat(path.c_str(), &st) != 0) return true;
    return (st.st_mode & S_IROTH) != 0;
}

// The agent's system user exists and may read `path` (a file not written yet
// is judged when it is written).
bool agent_user_can_read(const std::string& path) {
    struct passwd* user = getpwnam(SYSTEMD_AGENT_USER);
    if (user == nullptr) return false;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return true;
    if ((st.st_mode & S_IROTH) != 0) return true;
    if (st.st_gid == user->pw_gid && (st.st_mode & S_IRGRP) != 0) return true;
    return st.st_uid == user->pw_uid && (st.st_mode & S_IRUSR) != 0;
}

int write_unit(const std::string& unit, const std::string& text) {
    std::string path = unit_path(unit);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST)
            print_error("ERROR: service [%s] already exists", unit.c_str());
        else
            print_error("ERROR: cannot create service [%s]: %s", unit.c_str(), errno_text(errno));
        return FAIL;
    }
    size_t done = 0;
    int error = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (close(fd) != 0 && error == 0) error = errno;
    if (error != 0) {
        // A cut unit would fail later in a less readable way.
        unlink(path.c_str());
        print_error("ERROR: cannot create service [%s]: %s", unit.c_str(), errno_text(error));
        return FAIL;
    }
    return SUCCEED;
}

}  // namespace

int install_service(const char* program_path, int multiple_agents) {
    std::string unit = unit_name();
    if (!unit_name_usable(unit, "create")) return FAIL;
    systemd_unit_settings settings;
    settings.program = program_file(program_path);
    settings.config = absolute(config_file());
    settings.multiple_agents = multiple_agents != 0;
    settings.config_world_readable = world_readable(settings.config);
    settings.agent_user = agent_user_can_read(settings.config);
    settings.log_file = agent_config().log_file.value_or("");
    std::string error;
    std::optional<std::string> text = systemd_unit_text(settings, &error);
    if (!text) {
        print_error("ERROR: cannot create service [%s]: %s", unit.c_str(), error.c_str());
        return FAIL;
    }
    if (write_unit(unit, *text) != SUCCEED) return FAIL;
    print_error("service [%s] installed successfully", unit.c_str());

    if (!systemd_running()) {
        print_error("service [%s] is not enabled: %s; enable it with \"systemctl enable %s\" once systemd runs",
                    unit.c_str(), systemd_missing_text().c_str(), unit.c_str());
        return SUCCEED;
    }
    std::string failure = run_systemctl("daemon-reload", "");
    if (failure.empty()) failure = run_systemctl("enable", unit);
    if (!failure.empty()) {
        print_error("ERROR: cannot enable service [%s]: %s; enable it with \"systemctl enable %s\"", unit.c_str(),
                    failure.c_str(), unit.c_str());
        return FAIL;
    }
    print_error("service [%s] enabled successfully", unit.c_str());
    return SUCCEED;
}

int uninstall_service() {
    std::string unit = unit_name();
    if (!unit_name_usable(unit, "remove")) return FAIL;
    std::string path = unit_path(unit);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        print_error("ERROR: cannot open service [%s]: %s", unit.c_str(), errno_text(errno));
        return FAIL;
    }
    bool running = systemd_running();
    if (running) {
        std::string failure = run_systemctl("disable", unit);
        if (!failure.empty())
            print_error("ERROR: cannot disable service [%s]: %s", unit.c_str(), failure.c_str());
    } else {
        // Enabled while systemd was not running ("systemctl enable" works on
        // the files alone): the link would point at nothing.
        std::string wants = std::string(unit_directory) + "/multi-user.target.wants/" + unit;
        if (unlink(wants.c_str()) != 0 && errno != ENOENT)
            print_error("ERROR: cannot disable service [%s]: %s", unit.c_str(), errno_text(errno));
    }
    if (unlink(path.c_str()) != 0) {
        print_error("ERROR: cannot remove service [%s]: %s", unit.c_str(), errno_text(errno));
        return FAIL;
    }
    print_error("service [%s] uninstalled successfully", unit.c_str());
    if (running) {
        std::string failure = run_systemctl("daemon-reload", "");
        if (!failure.empty()) print_error("systemd reload failed: %s", failure.c_str());
    }
    return SUCCEED;
}

namespace {

int control_unit(const char* verb, const char* action, const char* done) {
    std::string unit = unit_name();
    if (!unit_name_usable(unit, action)) return FAIL;
    if (!systemd_running()) {
        print_error("ERROR: cannot %s service [%s]: %s", action, unit.c_str(), systemd_missing_text().c_str());
        return FAIL;
    }
    std::string failure = run_systemctl(verb, unit);
    if (!failure.empty()) {
        print_error("ERROR: cannot %s service [%s]: %s", action, unit.c_str(), failure.c_str());
        return FAIL;
    }
    print_error("service [%s] %s successfully", unit.c_str(), done);
    return SUCCEED;
}

}  // namespace

int start_service() { return control_unit("start", "start", "started"); }

int stop_service() { return control_unit("stop", "stop", "stopped"); }

// systemd (or a shell) runs the program in the foreground: no dispatcher.
void run_service_dispatcher() { agent_main(); }
