// Interfaces from getifaddrs (names, flags, IPv4 addresses) and /proc/net/dev
// (64-bit counters); the interface name serves as its description and the
// type comes from /sys/class/net/<name>/type. TCP listeners from
// /proc/net/tcp and /proc/net/tcp6.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "kvrcommon/error_text.h"
#include "kvrlog/log.h"
#include "kvrsysinfo/common/host_items.h"
#include "kvrsysinfo/linux/proc_text.h"

namespace {

struct ifaddrs_free {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

uint32_t read_if_type(const std::string& name) {
    std::string text;
    if (name.find('/') != std::string::npos || read_proc_text(("/sys/class/net/" + name + "/type").c_str(), &text) != 0)
        return 1;
    return if_type_from_arphrd(static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, 10)));
}

}  // namespace

if_table_failure read_if_tables(if_tables* tables, bool with_addresses, std::string* error_text) {
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) {
        *error_text = errno_text(errno);
        log_write(LOG_LEVEL_DEBUG, "getifaddrs failed with error: %s", error_text->c_str());
        return with_addresses ? if_table_failure::addresses : if_table_failure::interfaces;
    }
    const std::unique_ptr<ifaddrs, ifaddrs_free> list(raw);
    std::string dev;
    if (read_proc_text("/proc/net/dev", &dev) != 0) {
        *error_text = errno_text(errno);
        log_write(LOG_LEVEL_DEBUG, "cannot read /proc/net/dev: %s", error_text->c_str());
        return if_table_failure::interfaces;
    }
    tables->wrap32 = false;
    for (const ifaddrs* a = list.get(); a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_name == nullptr) continue;
        const uint32_t index = if_nametoindex(a->ifa_name);
        if (a->ifa_addr->sa_family == AF_PACKET) {
            if_entry e;
            e.index = index;
            e.description = a->ifa_name;
            e.type = read_if_type(e.description);
            e.admin_status = (a->ifa_flags & IFF_UP) ? 1 : 0;
            // An interface that went away between the two reads is left out.
            if (parse_proc_net_dev(dev, e.description, &e.counters) != 0) continue;
            tables->interfaces.push_back(std::move(e));
        } else if (with_addresses && a->ifa_addr->sa_family == AF_INET) {
            char dotted[INET_ADDRSTRLEN] = "";
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
            if (inet_ntop(AF_INET, &in->sin_addr, dotted, sizeof dotted) != nullptr) {
                tables->addresses.push_back({index, dotted});
            }
        }
    }
    return if_table_failure::none;
}

int read_tcp_listen_ports(std::vector<uint16_t>* ports, std::string* error_text) {
    std::string text;
    if (read_proc_text("/proc/net/tcp", &text) != 0) {
        *error_text = errno_text(errno);
        log_write(LOG_LEVEL_DEBUG, "cannot read /proc/net/tcp: %s", error_text->c_str());
        return -1;
    }
    parse_proc_net_tcp(text, ports);
    // Without IPv6 the file is missing, and no IPv6 socket listens.
    if (read_proc_text("/proc/net/tcp6", &text) == 0) parse_proc_net_tcp(text, ports);
    return 0;
}
