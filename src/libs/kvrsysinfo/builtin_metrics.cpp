// The built-in item table, in the order -p prints it: agent items, common
// items, the target's system items, simple checks, host name. A row is added
// when its handler lands.
#include <span>
#include <vector>

#include "kvrsysinfo/agent/agent.h"
#include "kvrsysinfo/common/file.h"
#include "kvrsysinfo/common/hostname.h"
#include "kvrsysinfo/common/http.h"
#include "kvrsysinfo/common/net.h"
#include "kvrsysinfo/common/run.h"
#include "kvrsysinfo/common/system.h"
#include "kvrsysinfo/metric_table.h"
#include "kvrsysinfo/sysinfo.h"

namespace {

constexpr unsigned P = METRIC_FLAG_PARAMS;

const builtin_row agent_and_common_rows[] = {
    {"agent.hostname", 0, agent_hostname, nullptr},
    {"agent.ping", 0, agent_ping, nullptr},
    {"agent.version", 0, agent_version, nullptr},
    {"system.localtime", P, system_localtime, "utc"},
    {"system.run", P, system_run, "echo test"},
    {"web.page.get", P, web_page_get, "localhost,,80"},
    {"web.page.perf", P, web_page_perf, "localhost,,80"},
    {"web.page.regexp", P, web_page_regexp, "localhost,,80,OK"},
    {"vfs.file.size", P, vfs_file_size, "c:\\windows\\win.ini"},
    {"vfs.file.time", P, vfs_file_time, "c:\\windows\\win.ini,modify"},
    {"vfs.file.exists", P, vfs_file_exists, "c:\\windows\\win.ini"},
    {"vfs.file.contents", P, vfs_file_contents, "c:\\windows\\win.ini"},
    {"vfs.file.regexp", P, vfs_file_regexp, "c:\\windows\\win.ini,fonts"},
    {"vfs.file.regmatch", P, vfs_file_regmatch, "c:\\windows\\win.ini,fonts"},
    {"vfs.file.md5sum", P, vfs_file_md5sum, "c:\\windows\\win.ini"},
    {"vfs.file.cksum", P, vfs_file_cksum, "c:\\windows\\win.ini"},
    {"net.dns", P, net_dns, ",example.com"},
    {"net.dns.record", P, net_dns_record, ",example.com"},
    {"net.tcp.dns", P, net_dns, ",example.com"},
    {"net.tcp.dns.query", P, net_dns_record, ",example.com"},
    {"net.tcp.port", P, net_tcp_port, ",80"},
    {"system.users.num", 0, system_users_num, nullptr},
    {"log", P, only_active, "logfile"},
    {"logrt", P, only_active, "logfile"},
    {"eventlog", P, only_active, "system"},
};

const builtin_row simple_check_and_hostname_rows[] = {
    {"net.tcp.service", P, net_tcp_service, "ssh,127.0.0.1,22"},
    {"net.tcp.service.perf", P, net_tcp_service_perf, "ssh,127.0.0.1,22"},
    {"system.hostname", P, system_hostname, nullptr},
};

int register_rows(std::span<const builtin_row> rows, std::string* error) {
    for (const builtin_row& row : rows) {
        metric entry;
        entry.key = row.key;
        entry.flags = row.flags;
        entry.handler = row.handler;
        if (row.test_param != nullptr) entry.test_param = row.test_param;
        if (register_metric(entry, error) != 0) return -1;
    }
    return 0;
}

}  // namespace

int register_builtin_metrics(std::string* error) {
    if (register_rows(agent_and_common_rows, error) != 0) return -1;
    if (register_rows(platform_metric_rows(), error) != 0) return -1;
    return register_rows(simple_check_and_hostname_rows, error);
}
