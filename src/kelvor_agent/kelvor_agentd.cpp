// The program's tasks: run the agent, print or test items, the service tasks,
// help, version and usage; each ends with the exit status it defines.
#include "kelvor_agent/kelvor_agentd.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kelvor_agent/agent_config.h"
#include "kelvor_agent/config_check.h"
#include "kelvor_agent/fatal_errors.h"
#include "kelvor_agent/health_items.h"
#include "kelvor_agent/options.h"
#include "kelvor_agent/service.h"
#include "kelvor_agent/user_items.h"
#include "kvrbase/common.h"
#include "kvrbase/str.h"
#include "kvrcommon/alias.h"
#include "kvrconf/cfg_parts.h"
#include "kvrcounters/perfstat.h"
#include "kvrlog/log.h"
#include "kvrsysinfo/sysinfo.h"
#include "kvrtls/tls.h"

namespace {

// Without a file -t and -p use the defaults; a -c that names a file that
// cannot be read is most likely a typing error, so it is told.
void warn_unreadable_config(const task_record& task) {
    if (!task.config_file) return;
    std::string contents, reason;
    if (native_cfg_file_system().read_file(*task.config_file, &contents, &reason) != 0)
        print_error("cannot open config file [%s]: %s: the defaults apply", task.config_file->c_str(), reason.c_str());
}

void print_line(const std::string& line) {
    fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);
}

int print_or_test(const task_record& task) {
    warn_unreadable_config(task);
    load_agent_config(CFG_FILE_OPTIONAL);
    // A configuration that tests fine must also start: its keys are checked too.
    load_tls_or_exit(true);
    // One thread only: the registry needs no mutex here.
    init_perf_collector(0);
    read_perf_counter_settings(agent_config().perf_counter);
    load_user_items();
    free_config_lists();
    if (task.task == TASK_PRINT)
        test_all_items(print_line);
    else
        print_line(item_test_line(task.test_key.c_str()));
    close_perf_collector();
    publish_item_tables(nullptr);
    release_metrics();
    alias_list_free();
    tls_free();
    return EXIT_SUCCESS;
}

}  // namespace

int kvr_main(int argc, char** argv) {
    mark_agent_start();
    set_program_name(argc > 0 ? argv[0] : "kelvor_agentd");
    install_fatal_error_handlers();

    task_record task;
    bool exit_now = false;
    parse_command_line(argc, argv, task, exit_now);
    if (exit_now) return EXIT_SUCCESS;
    config_file() = task.config_file.value_or(default_config_file());

    std::string error;
    if (register_builtin_metrics(&error) != 0 || register_health_items(&error) != 0) {
        log_write(LOG_LEVEL_CRIT, "cannot add item key: %s", error.c_str());
        return EXIT_FAILURE;
    }

    switch (task.task) {
        case TASK_PRINT:
        case TASK_TEST:
            return print_or_test(task);
        case TASK_INSTALL_SERVICE:
        case TASK_UNINSTALL_SERVICE:
        case TASK_START_SERVICE:
        case TASK_STOP_SERVICE: {
            if (task.flags & TASK_FLAG_MULTIPLE_AGENTS) {
                // Several agents on one host tell their services and event
                // sources apart by the host name.
                load_agent_config(CFG_FILE_REQUIRED);
                set_multiple_agents_names(agent_config().hostname.value_or(""));
            } else {
                load_agent_config(CFG_FILE_OPTIONAL);
            }
            free_config_lists();
            int rc = run_service_task(task.task, argc > 0 ? argv[0] : "kelvor_agentd", task.flags);
            release_metrics();
            return rc == SUCCEED ? EXIT_SUCCESS : EXIT_FAILURE;
        }
        case TASK_CHECK_CONFIG:
            return check_configuration(config_file());
        case TASK_USAGE:
            print_usage();
            return EXIT_FAILURE;
        default:
            load_agent_config(CFG_FILE_REQUIRED);
            load_tls_or_exit(false);
            // A service installed with -m runs with --multiple-agents: it
            // answers to its own service name and logs to its own event source.
            if (task.flags & TASK_FLAG_MULTIPLE_AGENTS)
                set_multiple_agents_names(agent_config().hostname.value_or(""));
            load_user_items();
            run_service_dispatcher();
            return EXIT_SUCCESS;
    }
}
