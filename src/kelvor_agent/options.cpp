#include "kelvor_agent/options.h"

#include <cstdio>

#include "kelvor_agent/kvr_getopt.h"
#include "kvr_version.h"
#include "kvrlog/log.h"

namespace {

#ifdef _WIN32
constexpr const char* title = "Kelvor Agent Win64 (service)";
#else
constexpr const char* title = "Kelvor Agent Linux (daemon)";
#endif

constexpr const char* short_options = "c:hVpt:idsxm";

const kvr_option long_options[] = {
    {"config", 1, nullptr, 'c'},
    {"help", 0, nullptr, 'h'},
    {"version", 0, nullptr, 'V'},
    {"print", 0, nullptr, 'p'},
    {"test", 1, nullptr, 't'},
    {"install", 0, nullptr, 'i'},
    {"uninstall", 0, nullptr, 'd'},
    {"start", 0, nullptr, 's'},
    {"stop", 0, nullptr, 'x'},
    {"multiple-agents", 0, nullptr, 'm'},
    {"check-config", 0, nullptr, 'C'},  // no short form
    {nullptr, 0, nullptr, 0},
};

const char* const help_lines[] = {
    "Options:",
    "  -c --config <config-file>       Absolute path to the configuration file",
    "  -p --print                      Print known items and exit",
    "  -t --test <item key>            Test specified item and exit",
    "     --check-config               Check the configuration file and exit",
    "  -h --help                       Display help information",
    "  -V --version                    Display version number",
    "",
    "Functions:",
    "",
    "  -i --install          Install Kelvor agent as service",
    "  -d --uninstall        Uninstall Kelvor agent from service",
    "  -s --start            Start Kelvor agent service",
    "  -x --stop             Stop Kelvor agent service",
    "  -m --multiple-agents  Service name will include hostname",
};

void print_version_line() {
    printf("%s v%s (revision %s) (%s)\n", title, KVR_VERSION, KVR_REVISION, KVR_RELEASE_DATE);
}

}  // namespace

void print_usage() {
    printf("usage: %s %s\n", program_name().c_str(), "[-Vhp] [-idsx] [-m] [-c <config-file>] [-t <item key>]");
    fflush(stdout);
}

void print_version() {
    print_version_line();
    printf("Compilation time: %s %s\n", __DATE__, __TIME__);
    fflush(stdout);
}

void print_help() {
    print_version_line();
    printf("\n");
    print_usage();
    printf("\n");
    for (const char* line : help_lines) printf("%s\n", line);
    fflush(stdout);
}

void parse_command_line(int argc, char** argv, task_record& task, bool& exit_now) {
    exit_now = false;
    kvr_getopt_reset();
    int ch;
    while ((ch = kvr_getopt_long(argc, argv, short_options, long_options, nullptr)) != -1) {
        switch (ch) {
            case 'c': task.config_file = kvr_optarg; break;
            case 'h': print_help(); exit_now = true; return;
            case 'V': print_version(); exit_now = true; return;
            case 'p':
                if (task.task == TASK_RUN) task.task = TASK_PRINT;
                break;
            case 't':
                if (task.task == TASK_RUN) {
                    task.task = TASK_TEST;
                    task.test_key = kvr_optarg;
                }
                break;
            case 'C':
                if (task.task == TASK_RUN) task.task = TASK_CHECK_CONFIG;
                break;
            case 'i': task.task = TASK_INSTALL_SERVICE; break;
            case 'd': task.task = TASK_UNINSTALL_SERVICE; break;
            case 's': task.task = TASK_START_SERVICE; break;
            case 'x': task.task = TASK_STOP_SERVICE; break;
            case 'm': task.flags |= TASK_FLAG_MULTIPLE_AGENTS; break;
            default: task.task = TASK_USAGE; break;
        }
    }
}
