// The built-in item table, in the order -p prints it: agent items, common
// items, system items, simple checks, host name. A row is added when its
// handler lands.
#include <cstdlib>

#include "kvrlog/log.h"
#include "kvrsysinfo/agent/agent.h"
#include "kvrsysinfo/common/hostname.h"
#include "kvrsysinfo/common/run.h"
#include "kvrsysinfo/sysinfo.h"

namespace {

struct builtin_row {
    const char* key;
    unsigned flags;
    item_handler handler;
    const char* test_param;  // null: none
};

constexpr unsigned P = METRIC_FLAG_PARAMS;

const builtin_row builtin_table[] = {
    {"agent.hostname", 0, agent_hostname, nullptr},
    {"agent.ping", 0, agent_ping, nullptr},
    {"agent.version", 0, agent_version, nullptr},
    {"system.run", P, system_run, "echo test"},
    {"log", P, only_active, "logfile"},
    {"logrt", P, only_active, "logfile"},
    {"eventlog", P, only_active, "system"},
    {"system.hostname", P, system_hostname, nullptr},
};

}  // namespace

void register_builtin_metrics() {
    for (const builtin_row& row : builtin_table) {
        metric entry;
        entry.key = row.key;
        entry.flags = row.flags;
        entry.handler = row.handler;
        if (row.test_param != nullptr) entry.test_param = row.test_param;
        std::string error;
        if (register_metric(entry, &error) != 0) {
            log_write(LOG_LEVEL_CRIT, "cannot add item key: %s", error.c_str());
            exit(EXIT_FAILURE);
        }
    }
}
