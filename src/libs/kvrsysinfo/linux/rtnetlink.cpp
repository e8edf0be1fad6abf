#include "kvrsysinfo/linux/rtnetlink.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

template <class T>
T read_as(const unsigned char* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// A positive errno from the kernel's negative code; the code is the kernel's
// bytes, so even INT_MIN must not overflow.
int errno_of(int code) { return code < 0 && code != INT_MIN ? -code : EPROTO; }

// Calls each(type, payload, length) for every attribute; false when one of
// them claims more bytes than are left, or fewer than its own header.
template <class F>
bool for_each_attribute(const unsigned char* p, size_t length, F each) {
    while (length > 0) {
        if (length < sizeof(rtattr)) return false;
        const auto header = read_as<rtattr>(p);
        if (header.rta_len < sizeof(rtattr) || header.rta_len > length) return false;
        each(static_cast<uint16_t>(header.rta_type & NLA_TYPE_MASK), p + sizeof(rtattr),
             size_t{header.rta_len} - sizeof(rtattr));
        // The last attribute may lack its padding.
        const size_t step = std::min(align4(header.rta_len), length);
        p += step;
        length -= step;
    }
    return true;
}

// The 64-bit statistics by position (struct rtnl_link_stats64), read by
// index so that kernels with a shorter or longer structure both work.
enum link_stat : size_t {
    rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped,
    multicast, collisions, rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors,
    rx_fifo_errors, rx_missed_errors, tx_aborted_errors, tx_carrier_errors, tx_fifo_errors,
    tx_heartbeat_errors, tx_window_errors, rx_compressed, tx_compressed, rx_nohandler,
    link_stat_count
};
// Every kernel that has 64-bit statistics sends at least up to rx_missed_errors.
constexpr size_t least_stats64 = (rx_missed_errors + 1) * sizeof(uint64_t);

void set_counters(const uint64_t (&s)[link_stat_count], if_counters* c) {
    *c = if_counters{};
    c->in_octets = s[rx_bytes];
    c->in_ucast = s[rx_packets];  // multicast packets are counted in it already
    c->in_errors = s[rx_errors];
    // As /proc/net/dev shows them: the missed ones are dropped too.
    c->in_discards = s[rx_dropped] + s[rx_missed_errors];
    // Received for a protocol nobody handles: what the platform's unknown-protocol count means.
    c->in_unknown_protos = s[rx_nohandler];
    c->out_octets = s[tx_bytes];
    c->out_ucast = s[tx_packets];
    c->out_errors = s[tx_errors];
    c->out_discards = s[tx_dropped];
}

}  // namespace

netlink_walk walk_netlink_messages(const unsigned char* data, size_t length, netlink_wanted wanted,
                                   netlink_payload_fn each, void* context, int* error) {
    while (length > 0) {
        if (length < sizeof(nlmsghdr)) return netlink_walk::failed;
        const auto header = read_as<nlmsghdr>(data);
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > length) return netlink_walk::failed;
        const unsigned char* payload = data + NLMSG_HDRLEN;
        const size_t payload_length = header.nlmsg_len - std::min<size_t>(header.nlmsg_len, NLMSG_HDRLEN);
        if (header.nlmsg_seq == wanted.sequence) {
            if (header.nlmsg_type == NLMSG_DONE) {
                // The end of a dump carries the dump's own status: below 0 it was cut short.
                const int code = payload_length >= sizeof(int) ? read_as<int>(payload) : 0;
                if (code >= 0) return netlink_walk::done;
                *error = errno_of(code);
                return netlink_walk::failed;
            }
            if (header.nlmsg_type == NLMSG_ERROR) {
                // An acknowledgement (error 0) is not asked for; any error code ends the answer.
                if (payload_length < sizeof(int)) return netlink_walk::failed;
                *error = errno_of(read_as<int>(payload));
                return netlink_walk::failed;
            }
            if (header.nlmsg_type == wanted.type) {
                each(context, payload, payload_length);
                if (wanted.single) return netlink_walk::done;
            }
        }
        const size_t step = std::min<size_t>(NLMSG_ALIGN(header.nlmsg_len), length);
        data += step;
        length -= step;
    }
    return netlink_walk::more;
}

bool parse_link_payload(const unsigned char* payload, size_t length, bool with_counters, if_entry* entry) {
    if (length < sizeof(ifinfomsg)) return false;
    const auto info = read_as<ifinfomsg>(payload);
    std::string name;
    uint64_t stats[link_stat_count] = {};
    bool have_name = false, have_stats = false;
    const bool well_formed = for_each_attribute(
        payload + NLMSG_ALIGN(sizeof(ifinfomsg)), length - std::min(length, size_t{NLMSG_ALIGN(sizeof(ifinfomsg))}),
        [&](uint16_t type, const unsigned char* value, size_t size) {
            if (type == IFLA_IFNAME) {
                const auto* text = reinterpret_cast<const char*>(value);
                name.assign(text, static_cast<size_t>(std::find(text, text + size, '\0') - text));
                have_name = !name.empty();
            } else if (type == IFLA_STATS64 && size >= least_stats64) {
                std::memcpy(stats, value, std::min(size, sizeof stats));
                have_stats = true;
            }
        });
    if (!well_formed || !have_name || (with_counters && !have_stats) || info.ifi_index <= 0) return false;
    entry->index = static_cast<uint32_t>(info.ifi_index);
    entry->description = std::move(name);
    entry->type = if_type_from_arphrd(info.ifi_type);
    entry->admin_status = (info.ifi_flags & IFF_UP) ? 1 : 0;
    set_counters(stats, &entry->counters);
    return true;
}

bool parse_ipv4_address_payload(const unsigned char* payload, size_t length, if_address* address) {
    if (length < sizeof(ifaddrmsg)) return false;
    const auto info = read_as<ifaddrmsg>(payload);
    if (info.ifa_family != AF_INET) return false;
    // The local address is the interface's own; IFA_ADDRESS is the peer's on
    // a point-to-point link and the same as the local one elsewhere.
    const unsigned char* local = nullptr;
    const unsigned char* any = nullptr;
    const bool well_formed = for_each_attribute(
        payload + NLMSG_ALIGN(sizeof(ifaddrmsg)), length - std::min(length, size_t{NLMSG_ALIGN(sizeof(ifaddrmsg))}),
        [&](uint16_t type, const unsigned char* value, size_t size) {
            if (size != 4) return;
            if (type == IFA_LOCAL) local = value;
            if (type == IFA_ADDRESS) any = value;
        });
    const unsigned char* a = local != nullptr ? local : any;
    if (!well_formed || a == nullptr || info.ifa_index == 0) return false;
    char dotted[16];
    snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    address->index = info.ifa_index;
    address->dotted = dotted;
    return true;
}

bool is_dotted_ipv4(std::string_view text) {
    char copy[16];
    if (text.size() >= sizeof copy) return false;
    text.copy(copy, text.size());
    copy[text.size()] = '\0';
    unsigned char a[4];
    if (inet_pton(AF_INET, copy, a) != 1) return false;
    char again[16];
    snprintf(again, sizeof again, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return text == again;
}
