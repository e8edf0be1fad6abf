// Interfaces from the kernel's routing netlink: one RTM_GETLINK answer with
// the 64-bit statistics, and the IPv4 addresses (RTM_GETADDR) only where an
// item needs them. Every interface the kernel has is listed, also those
// without a hardware address (tun, PPP, WireGuard); the interface name serves
// as its description. TCP listeners from the kernel's socket diagnostics
// (only listening sockets are sent), or from /proc/net/tcp and /proc/net/tcp6
// where that is refused: those list every connection, and on a busy host they
// are megabytes per request.
#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "kvrbase/error_text.h"
#include "kvrbase/per_thread.h"
#include "kvrlog/log.h"
#include "kvrsysinfo/common/host_items.h"
#include "kvrsysinfo/linux/proc_text.h"
#include "kvrsysinfo/linux/rtnetlink.h"

namespace {

// The room for one datagram of an answer. The kernel makes dump datagrams of
// at most 32 KiB unless a single message needs more.
constexpr size_t answer_room = 65536;

// A routing-netlink socket of the thread, kept from one request to the next:
// an item then costs its requests and their answers. A socket whose answer
// was not read to its end is closed, so that nothing of it reaches the next
// request (whose sequence number would skip it anyway).
class route_socket {
public:
    route_socket() = default;
    ~route_socket() { close_socket(); }
    route_socket(const route_socket&) = delete;
    route_socket& operator=(const route_socket&) = delete;

    // 0, or the errno value of socket().
    int open() {
        if (fd_ < 0) fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        return fd_ >= 0 ? 0 : errno;
    }

    // Sends `request` and hands each message of `type` of the answer to
    // `each`: 0, or an errno value.
    int ask(nlmsghdr* request, uint16_t type, netlink_payload_fn each, void* context) {
        bool read_to_end = false;
        const int rc = exchange(request, type, each, context, &read_to_end);
        if (!read_to_end) close_socket();
        return rc;
    }

private:
    int exchange(nlmsghdr* request, uint16_t type, netlink_payload_fn each, void* context, bool* read_to_end) {
        if (const int rc = open(); rc != 0) return rc;
        request->nlmsg_seq = ++sequence_;
        const bool single = (request->nlmsg_flags & NLM_F_DUMP) != NLM_F_DUMP;
        if (send(fd_, request, request->nlmsg_len, 0) != static_cast<ssize_t>(request->nlmsg_len))
            return errno != 0 ? errno : EIO;
        if (!buffer_) buffer_ = std::make_unique_for_overwrite<unsigned char[]>(answer_room);
        // The kernel queues the answer, and each further part of a dump,
        // before the call that asks for it returns: nothing is waited for,
        // and an empty queue is a failure (EAGAIN), never a hang. A dump ends
        // with NLMSG_DONE and every datagram carries a message; the bound
        // only guards against an answer that never ends.
        for (int round = 0; round < (1 << 20); round++) {
            const ssize_t n = recv(fd_, buffer_.get(), answer_room, MSG_DONTWAIT | MSG_TRUNC);
            if (n < 0) return errno;
            if (n == 0) return EPROTO;
            if (static_cast<size_t>(n) > answer_room) return EMSGSIZE;
            int error = 0;
            switch (walk_netlink_messages(buffer_.get(), static_cast<size_t>(n), {sequence_, type, single}, each,
                                          context, &error)) {
                case netlink_walk::done:
                    *read_to_end = true;
                    return 0;
                case netlink_walk::failed:
                    // The kernel's error ends its answer; bytes that could not be read end nothing.
                    *read_to_end = error != 0;
                    return error != 0 ? error : EPROTO;
                case netlink_walk::more:
                    break;
            }
        }
        return EPROTO;
    }

    void close_socket() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    int fd_ = -1;
    uint32_t sequence_ = 0;
    std::unique_ptr<unsigned char[]> buffer_;
};

per_thread<route_socket> thread_route_socket;

struct link_request {
    nlmsghdr header;
    ifinfomsg info;
    unsigned char attributes[RTA_SPACE(sizeof(uint32_t)) + RTA_SPACE(IFNAMSIZ)];
};

void add_attribute(link_request& r, uint16_t type, const void* value, size_t length) {
    auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<unsigned char*>(&r) + NLMSG_ALIGN(r.header.nlmsg_len));
    attribute->rta_type = type;
    attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
    memcpy(RTA_DATA(attribute), value, length);
    r.header.nlmsg_len = static_cast<uint32_t>(NLMSG_ALIGN(r.header.nlmsg_len) + RTA_SPACE(length));
}

link_request make_link_request(uint16_t flags, bool with_counters) {
    link_request r{};
    r.header.nlmsg_len = NLMSG_LENGTH(sizeof r.info);
    r.header.nlmsg_type = RTM_GETLINK;
    r.header.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
    r.info.ifi_family = AF_UNSPEC;
    if (!with_counters) {
        // Spares the kernel adding up statistics over every processor, and
        // halves the answer; an older kernel sends them anyway.
        const uint32_t mask = RTEXT_FILTER_SKIP_STATS;
        add_attribute(r, IFLA_EXT_MASK, &mask, sizeof mask);
    }
    return r;
}

struct link_list {
    std::vector<if_entry>* links;
    bool with_counters;
};

void add_link(void* context, const unsigned char* payload, size_t length) {
    auto* list = static_cast<link_list*>(context);
    if_entry entry;
    // A message that cannot be read leaves that interface out, not the others.
    if (parse_link_payload(payload, length, list->with_counters, &entry)) list->links->push_back(std::move(entry));
}

struct address_filter {
    const char* dotted;  // only this address; null for all
    std::vector<if_address>* addresses;
};

void add_address(void* context, const unsigned char* payload, size_t length) {
    auto* filter = static_cast<address_filter*>(context);
    if_address address;
    if (parse_ipv4_address_payload(payload, length, &address) &&
        (filter->dotted == nullptr || address.dotted == filter->dotted)) {
        filter->addresses->push_back(std::move(address));
    }
}

int dump_links(route_socket& s, bool with_counters, std::vector<if_entry>* links) {
    link_request r = make_link_request(NLM_F_DUMP, with_counters);
    link_list list{links, with_counters};
    return s.ask(&r.header, RTM_NEWLINK, add_link, &list);
}

// One interface by name or by index: 0 with `found`, or an errno value. An
// interface the kernel does not have is not a failure.
int get_link(route_socket& s, const char* name, uint32_t index, std::vector<if_entry>* found) {
    link_request r = make_link_request(0, true);
    if (name != nullptr) {
        add_attribute(r, IFLA_IFNAME, name, strlen(name) + 1);  // the caller keeps it below IFNAMSIZ
    } else {
        r.info.ifi_index = static_cast<int>(index);
    }
    link_list list{found, true};
    const int rc = s.ask(&r.header, RTM_NEWLINK, add_link, &list);
    return rc == ENODEV ? 0 : rc;
}

int dump_ipv4_addresses(route_socket& s, const char* only, std::vector<if_address>* addresses) {
    struct {
        nlmsghdr header;
        ifaddrmsg info;
    } r{};
    r.header.nlmsg_len = NLMSG_LENGTH(sizeof r.info);
    r.header.nlmsg_type = RTM_GETADDR;
    r.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    r.info.ifa_family = AF_INET;
    address_filter filter{only, addresses};
    return s.ask(&r.header, RTM_NEWADDR, add_address, &filter);
}

// Logs a failed request at debug level and keeps its text for the item.
void request_failed(const char* what, int error, std::string* error_text) {
    *error_text = errno_text(error);
    log_write(LOG_LEVEL_DEBUG, "%s failed with error: %s", what, error_text->c_str());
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
    const if_table_failure addresses_or_interfaces =
        with_addresses ? if_table_failure::addresses : if_table_failure::interfaces;
    route_socket& s = thread_route_socket.get();
    if (const int rc = s.open(); rc != 0) {
        request_failed("socket(NETLINK_ROUTE)", rc, error_text);
        return addresses_or_interfaces;
    }
    tables->wrap32 = false;
    if (with_addresses) {
        if (const int rc = dump_ipv4_addresses(s, nullptr, &tables->addresses); rc != 0) {
            request_failed("RTM_GETADDR", rc, error_text);
            return if_table_failure::addresses;
        }
    }
    // The items of whole tables show no counters.
    if (const int rc = dump_links(s, false, &tables->interfaces); rc != 0) {
        request_failed("RTM_GETLINK", rc, error_text);
        return if_table_failure::interfaces;
    }
    return if_table_failure::none;
}

bool read_if_candidates(const char* name, if_tables* tables, std::string* error_text) {
    route_socket& s = thread_route_socket.get();
    if (const int rc = s.open(); rc != 0) {
        request_failed("socket(NETLINK_ROUTE)", rc, error_text);
        return false;
    }
    tables->wrap32 = false;
    // Names are unique, so one interface can match by name: ask for it alone.
    // The kernel also finds an interface by an alternative name; only the
    // name itself is the description.
    std::vector<if_entry> named;
    if (strlen(name) < IFNAMSIZ) {
        if (const int rc = get_link(s, name, 0, &named); rc != 0) {
            request_failed("RTM_GETLINK", rc, error_text);
            return false;
        }
        if (!named.empty() && named[0].description != name) named.clear();
    }
    if (!is_dotted_ipv4(name)) {
        tables->interfaces = std::move(named);
        return true;
    }
    if (const int rc = dump_ipv4_addresses(s, name, &tables->addresses); rc != 0) {
        request_failed("RTM_GETADDR", rc, error_text);
        return false;
    }
    const std::vector<if_address>& holders = tables->addresses;
    if (holders.empty()) {
        tables->interfaces = std::move(named);
        return true;
    }
    const uint32_t first = holders[0].index;
    const bool one_holder =
        std::all_of(holders.begin(), holders.end(), [first](const if_address& a) { return a.index == first; });
    if (named.empty() && one_holder) {
        if (const int rc = get_link(s, nullptr, first, &tables->interfaces); rc != 0) {
            request_failed("RTM_GETLINK", rc, error_text);
            return false;
        }
        return true;
    }
    // Several interfaces may match: the first in the kernel's order wins.
    std::vector<if_entry> all;
    if (const int rc = dump_links(s, true, &all); rc != 0) {
        request_failed("RTM_GETLINK", rc, error_text);
        return false;
    }
    for (if_entry& e : all) {
        const bool holds = std::any_of(holders.begin(), holders.end(),
                                       [&e](const if_address& a) { return a.index == e.index; });
        if (holds || (!named.empty() && named[0].index == e.index)) tables->interfaces.push_back(std::move(e));
    }
    return true;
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
