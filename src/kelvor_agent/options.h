// The task record chosen by the command line, and the help, version and usage texts.
#pragma once

#include <optional>
#include <string>

constexpr int TASK_RUN = 0;
constexpr int TASK_PRINT = 1;
constexpr int TASK_TEST = 2;
constexpr int TASK_USAGE = 3;
constexpr int TASK_INSTALL_SERVICE = 4;
constexpr int TASK_UNINSTALL_SERVICE = 5;
constexpr int TASK_START_SERVICE = 6;
constexpr int TASK_STOP_SERVICE = 7;
constexpr int TASK_CHECK_CONFIG = 8;

constexpr int TASK_FLAG_MULTIPLE_AGENTS = 0x01;

struct task_record {
    int task = 0;
    int flags = 0;
    std::string test_key;
    std::optional<std::string> config_file;  // the last -c; the default applies without one
};

// Reads the options into `task`. -h and -V print their text and return true
// with `exit_now` set; the caller then exits with status 0.
void parse_command_line(int argc, char** argv, task_record& task, bool& exit_now);

void print_usage();
void print_version();
void print_help();
