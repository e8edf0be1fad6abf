// The built-in item table, in the order -p prints it: agent items, common
// items, the target's system items, simple checks, host name. A row is added
// when its handler lands.
#include <span>
#include <vector>

#include "kvrsysinfo/agent/agent.h"
#include "kvrsysinfo/common/cpu.h"
#include "kvrsysinfo/common/file.h"
#include "kvrsysinfo/common/host_items.h"
#include "kvrsysinfo/common/hostname.h"
#include "kvrsysinfo/common/http.h"
#include "kvrsysinfo/common/identity.h"
#include "kvrsysinfo/common/net.h"
#include "kvrsysinfo/common/proc.h"
#include "kvrsysinfo/common/run.h"
#include "kvrsysinfo/common/services.h"
#include "kvrsysinfo/common/system.h"
#include "kvrsysinfo/common/wmi.h"
#include "kvrsysinfo/cpu_items.h"
#include "kvrsysinfo/perf_items.h"
#include "kvrsysinfo/platform_test_params.h"
#include "kvrsysinfo/sysinfo.h"

namespace {

constexpr unsigned P = METRIC_FLAG_PARAMS;

struct builtin_row {
    const char* key;
    unsigned flags;
    item_handler handler;
    const char* test_param;  // null: none
};

const builtin_row builtin_rows[] = {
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
    // System items: the same keys on both targets; a test parameter that
    // names something of the host comes from the target's own file.
    {"vfs.fs.size", P, vfs_fs_size, test_param_fs_size},
    {"vfs.fs.discovery", 0, vfs_fs_discovery, nullptr},
    {"net.tcp.listen", P, net_tcp_listen, "80"},
    {"net.if.in", P, net_if_in, test_param_net_if},
    {"net.if.out", P, net_if_out, test_param_net_if},
    {"net.if.total", P, net_if_total, test_param_net_if},
    {"net.if.discovery", 0, net_if_discovery, nullptr},
    {"net.if.list", 0, net_if_list, nullptr},
    {"vm.memory.size", P, vm_memory_size, "free"},
    {"proc.num", P, proc_num, test_param_process},
    {"system.cpu.util", P, system_cpu_util, "all,system,avg1"},
    {"system.cpu.load", P, system_cpu_load, "all,avg1"},
    {"system.cpu.num", P, system_cpu_num, "online"},
    {"system.cpu.discovery", 0, system_cpu_discovery, nullptr},
    {"system.sw.arch", 0, system_sw_arch, nullptr},
    {"system.swap.size", P, system_swap_size, "all,free"},
    {"system.uptime", 0, system_uptime, nullptr},
    {"system.uname", 0, system_uname, nullptr},
    {"service_state", P, service_state, test_param_service},
    {"services", P, services, nullptr},
    {"perf_counter", P, perf_counter_item, "\\System\\Processes"},
    {"proc_info", P, proc_info, test_param_process},
    {"__UserPerfCounter", P, user_perf_counter_item, ""},
    {"wmi.get", P, wmi_get, "root\\cimv2,select Caption from Win32_OperatingSystem"},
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
    return register_rows(builtin_rows, error);
}
