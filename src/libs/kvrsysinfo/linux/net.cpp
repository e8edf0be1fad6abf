// Interfaces from getifaddrs (names, flags, IPv4 addresses) and /proc/net/dev
// (64-bit counters); the interface name serves as its description and the
// type comes from /sys/class/net/<name>/type. TCP listeners from the kernel's
// socket diagnostics (only listening sockets are sent), or from /proc/net/tcp
// and /proc/net/tcp6 where that is refused: those list every connection, and
// on a busy host they are megabytes per request.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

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

constexpr unsigned TCP_LISTEN_STATE = 10;

// The listening TCP sockets of one address family: 0, or -1 when the kernel
// refuses the query (then nothing was added).
int diag_listen_ports(int family, std::vector<uint16_t>* ports) {
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return -1;
    const timeval timeout{1, 0};  // the kernel answers at once; never wait on it for long
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.request.sdiag_family = static_cast<uint8_t>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = 1u << TCP_LISTEN_STATE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::vector<uint16_t> found;
    int rc = -1;
    if (sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof message)) {
        alignas(nlmsghdr) char buffer[16384];
        // Bounded: a dump ends with NLMSG_DONE; a host has at most 65536
        // listening ports per family, and a message holds at least one.
        for (int round = 0; round < 65536 && rc == -1; round++) {
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            bool failed = false;
            for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, static_cast<unsigned>(n));
                 h = NLMSG_NEXT(h, n)) {
                if (h->nlmsg_type == NLMSG_DONE) {
                    rc = 0;
                    break;
                }
                if (h->nlmsg_type == NLMSG_ERROR) {
                    failed = true;
                    break;
                }
                const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
                if (m->idiag_state == TCP_LISTEN_STATE) found.push_back(ntohs(m->id.idiag_sport));
            }
            if (failed) break;
        }
    }
    close(fd);
    if (rc == 0) ports->insert(ports->end(), found.begin(), found.end());
    return rc;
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
    if (diag_listen_ports(AF_INET, ports) == 0) {
        // Without IPv6 the family is refused, and no IPv6 socket listens.
        diag_listen_ports(AF_INET6, ports);
        return 0;
    }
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
