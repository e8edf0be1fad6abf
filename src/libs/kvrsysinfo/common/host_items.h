// Memory, swap, uptime, file system, network interface and TCP listener
// items. Each target's files (linux/, win32/) gather the raw figures; the
// functions here judge them into the item's value or message, so the same
// arithmetic and messages hold on both targets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kvrsysinfo/sysinfo.h"

// Handlers (platform files).
int vm_memory_size(const item_request& request, item_result& result);
int system_swap_size(const item_request& request, item_result& result);
int system_uptime(const item_request& request, item_result& result);
int vfs_fs_size(const item_request& request, item_result& result);
int vfs_fs_discovery(const item_request& request, item_result& result);
int net_if_in(const item_request& request, item_result& result);
int net_if_out(const item_request& request, item_result& result);
int net_if_total(const item_request& request, item_result& result);
int net_if_discovery(const item_request& request, item_result& result);
int net_if_list(const item_request& request, item_result& result);
int net_tcp_listen(const item_request& request, item_result& result);

// --- vm.memory.size -------------------------------------------------------
struct memory_figures {
    uint64_t total = 0;
    uint64_t available = 0;
};
// Every mode but "cached", after a successful query.
int memory_size_value(const char* mode, const memory_figures& figures, item_result& result);

// --- system.swap.size -----------------------------------------------------
struct swap_figures {
    uint64_t total = 0;
    uint64_t free = 0;
};
// Swap from the page file and physical memory figures: the part of the page
// file beyond physical memory, free never above the total.
swap_figures swap_from_page_file(uint64_t total_page_file, uint64_t total_phys, uint64_t avail_page_file,
                                 uint64_t avail_phys);
// Parameter checks before any query: ITEM_OK to go on, or ITEM_FAIL with the message.
int check_swap_params(const item_request& request, item_result& result);
int swap_size_value(const char* mode, const swap_figures& figures, item_result& result);

// --- /proc text (Linux figures, parsed portably) --------------------------
// The value of a "Name: value kB" line in bytes: 0, or -1 when absent.
int meminfo_value(std::string_view text, std::string_view name, uint64_t* bytes);
// The whole seconds of /proc/uptime's first figure: 0, or -1 on bad text.
int parse_proc_uptime(std::string_view text, uint64_t* seconds);

// --- system.uptime (Windows: through perf_counter) ------------------------
// The item's result from the counter handler's return code and result.
int uptime_from_counter(int rc, item_result& counter, item_result& result);

// --- vfs.fs.size / vfs.fs.discovery ---------------------------------------
// Parameter checks before the query: ITEM_OK and the file system in `fs`.
int check_fs_size_params(const item_request& request, const char** fs, item_result& result);
int fs_size_value(const char* mode, uint64_t total, uint64_t free, item_result& result);
struct fs_entry {
    std::string name;  // drive or mount point
    std::string type;  // file system name
};
std::string fs_discovery_document(const std::vector<fs_entry>& entries);
// "C:\" becomes "C:"; every other root is kept.
std::string drive_root_name(std::string root);
// True for the file system types that hold files (not proc, sysfs, cgroup ...).
bool is_real_fs_type(std::string_view type);
// The mount points and types of /proc/self/mountinfo text, in mount order,
// real file systems only, with the octal escapes of mount points undone; a
// mount point mounted over again appears once, with its last type.
std::vector<fs_entry> parse_mountinfo(std::string_view text);

// --- net.if.* -------------------------------------------------------------
struct if_counters {
    uint64_t in_octets = 0, in_ucast = 0, in_nucast = 0, in_discards = 0, in_errors = 0, in_unknown_protos = 0;
    uint64_t out_octets = 0, out_ucast = 0, out_nucast = 0, out_discards = 0, out_errors = 0;
};
struct if_entry {
    uint32_t index = 0;
    std::string description;
    uint32_t type = 0;          // interface type number (1 Other, 6 Ethernet, 24 Software Loopback ...)
    uint32_t admin_status = 0;  // 0 disabled, 1 enabled
    if_counters counters;
};
struct if_address {
    uint32_t index = 0;
    std::string dotted;
};
struct if_tables {
    std::vector<if_entry> interfaces;  // in table order; entries the platform could not read are left out
    std::vector<if_address> addresses;
    bool wrap32 = false;  // counters are 32-bit: sums wrap at 2^32
};

enum class if_direction { in, out, total };

// Parameter checks before the search: ITEM_OK and the interface in `name`.
int check_if_params(const item_request& request, const char** name, item_result& result);
// The first interface whose description or one of whose addresses equals `name`.
const if_entry* find_interface(const if_tables& tables, const char* name);
int if_counter_value(if_direction direction, const char* mode, const if_counters& counters, bool wrap32,
                     item_result& result);
std::string if_discovery_document(const if_tables& tables);
const char* if_type_name(uint32_t type);
std::string if_list_text(const if_tables& tables);
// The code page of interface descriptions: OEM from Windows 6 on, ANSI for
// older systems and when the version is not known (major_version < 0).
unsigned if_description_code_page(int major_version, unsigned oem_code_page, unsigned ansi_code_page);
// The interface type number for a Linux ARPHRD_* type.
uint32_t if_type_from_arphrd(unsigned arphrd);
// /proc/net/dev text: the counters of interface `name`: 0, or -1 when absent.
int parse_proc_net_dev(std::string_view text, std::string_view name, if_counters* counters);

// The platform's tables (linux/net.cpp, win32/net.cpp): which one failed, with
// the system's error text (the failure is logged at debug level there). For
// the discovery and the list: Linux leaves the counters 0 here.
enum class if_table_failure { none, addresses, interfaces };
if_table_failure read_if_tables(if_tables* tables, bool with_addresses, std::string* error_text);
// Only what find_interface needs to find `name`: the interfaces that could be
// it (by description or by an address), in table order, and the addresses
// among them, so that find_interface answers as it would over the whole
// tables. False, with the system's error text, when they could not be read.
bool read_if_candidates(const char* name, if_tables* tables, std::string* error_text);
// The local ports in listening state: 0, or -1 with the system's error text.
int read_tcp_listen_ports(std::vector<uint16_t>* ports, std::string* error_text);

// --- net.tcp.listen -------------------------------------------------------
// Parameter checks: ITEM_OK and the port.
int check_tcp_listen_params(const item_request& request, uint16_t* port, item_result& result);
// The local ports in listening state of /proc/net/tcp or tcp6 text.
void parse_proc_net_tcp(std::string_view text, std::vector<uint16_t>* listen_ports);
