// The routing-netlink readers over made-up kernel answers: whole, cut at
// every length, and with lengths that lie. Each buffer is exactly as long as
// its bytes, so that a read past it is caught by the sanitizer build.
#include "kvrsysinfo/linux/rtnetlink.h"

#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

template <class T>
void put(bytes& b, const T& value) {
    const size_t at = b.size();
    b.resize(at + sizeof value);
    memcpy(b.data() + at, &value, sizeof value);
}

void pad4(bytes& b) { b.resize((b.size() + 3) & ~size_t{3}, 0); }

// One attribute; `claimed` overrides its length field.
void attribute(bytes& b, uint16_t type, const bytes& value, int claimed = -1) {
    rtattr header{};
    header.rta_len = static_cast<unsigned short>(claimed >= 0 ? claimed : static_cast<int>(4 + value.size()));
    header.rta_type = type;
    put(b, header);
    b.insert(b.end(), value.begin(), value.end());
    pad4(b);
}

bytes text(const char* s, bool terminated = true) {
    bytes b(s, s + strlen(s));
    if (terminated) b.push_back(0);
    return b;
}

bytes stats64(size_t count, uint64_t first = 1000) {
    bytes b;
    for (size_t i = 0; i < count; i++) put(b, first + i);
    return b;
}

bytes link_payload(int index, unsigned short type, unsigned flags, const bytes& attributes) {
    ifinfomsg info{};
    info.ifi_family = AF_UNSPEC;
    info.ifi_type = type;
    info.ifi_index = index;
    info.ifi_flags = flags;
    bytes b;
    put(b, info);
    b.insert(b.end(), attributes.begin(), attributes.end());
    return b;
}

bytes tun9_attributes() {
    bytes a;
    attribute(a, IFLA_IFNAME, text("tun9"));
    attribute(a, IFLA_MTU, {0xdc, 0x05, 0, 0});
    attribute(a, IFLA_STATS64, stats64(25));
    return a;
}

// A message; `claimed` overrides its length field.
bytes message(uint16_t type, uint32_t sequence, const bytes& payload, int claimed = -1) {
    nlmsghdr header{};
    header.nlmsg_len = claimed >= 0 ? static_cast<uint32_t>(claimed) : static_cast<uint32_t>(16 + payload.size());
    header.nlmsg_type = type;
    header.nlmsg_flags = NLM_F_MULTI;
    header.nlmsg_seq = sequence;
    bytes b;
    put(b, header);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

bytes code(int value) {
    bytes b;
    put(b, value);
    return b;
}

bytes concat(std::initializer_list<bytes> parts) {
    bytes b;
    for (const bytes& p : parts) {
        b.insert(b.end(), p.begin(), p.end());
        pad4(b);
    }
    return b;
}

struct walk_result {
    netlink_walk outcome;
    int error = 0;
    std::vector<size_t> payload_sizes;
};

walk_result walk(const bytes& data, bool single = false, uint32_t sequence = 7) {
    walk_result r;
    // A copy of exactly the given length: nothing beyond it may be read.
    const std::unique_ptr<unsigned char[]> exact(new unsigned char[data.size() + (data.empty() ? 1 : 0)]);
    if (!data.empty()) memcpy(exact.get(), data.data(), data.size());
    r.outcome = walk_netlink_messages(
        exact.get(), data.size(), {sequence, RTM_NEWLINK, single},
        [](void* context, const unsigned char*, size_t length) {
            static_cast<walk_result*>(context)->payload_sizes.push_back(length);
        },
        &r, &r.error);
    return r;
}

bool parse_link(const bytes& payload, if_entry* entry, bool with_counters = true) {
    const std::unique_ptr<unsigned char[]> exact(new unsigned char[payload.size() + 1]);
    if (!payload.empty()) memcpy(exact.get(), payload.data(), payload.size());
    return parse_link_payload(exact.get(), payload.size(), with_counters, entry);
}

bool parse_address(const bytes& payload, if_address* address) {
    const std::unique_ptr<unsigned char[]> exact(new unsigned char[payload.size() + 1]);
    if (!payload.empty()) memcpy(exact.get(), payload.data(), payload.size());
    return parse_ipv4_address_payload(exact.get(), payload.size(), address);
}

}  // namespace

TEST(NetlinkWalk, MessagesOfADatagram) {
    const bytes lo = link_payload(1, 772, IFF_UP, {});
    const bytes tun = link_payload(2, 65534, 0, tun9_attributes());
    const bytes unaligned = link_payload(3, 1, 0, {1, 2, 3});  // a last message without its padding
    struct row {
        const char* name;
        bytes data;
        bool single;
        netlink_walk outcome;
        int error;
        std::vector<size_t> payloads;
    } rows[] = {
        {"two and done",
         concat({message(RTM_NEWLINK, 7, lo), message(RTM_NEWLINK, 7, tun), message(NLMSG_DONE, 7, code(0))}), false,
         netlink_walk::done, 0, {lo.size(), tun.size()}},
        {"no end yet", concat({message(RTM_NEWLINK, 7, lo)}), false, netlink_walk::more, 0, {lo.size()}},
        {"empty datagram", {}, false, netlink_walk::more, 0, {}},
        {"earlier request and other types skipped",
         concat({message(RTM_NEWLINK, 6, lo), message(NLMSG_DONE, 6, code(0)), message(RTM_NEWADDR, 7, lo),
                 message(NLMSG_NOOP, 7, {}), message(RTM_NEWLINK, 7, tun)}),
         false, netlink_walk::more, 0, {tun.size()}},
        {"single answer ends at once", concat({message(RTM_NEWLINK, 7, lo), message(RTM_NEWLINK, 7, tun)}), true,
         netlink_walk::done, 0, {lo.size()}},
        {"no such device", message(NLMSG_ERROR, 7, code(-ENODEV)), true, netlink_walk::failed, ENODEV, {}},
        {"error code INT_MIN", message(NLMSG_ERROR, 7, code(INT_MIN)), false, netlink_walk::failed, EPROTO, {}},
        {"acknowledgement", message(NLMSG_ERROR, 7, code(0)), false, netlink_walk::failed, EPROTO, {}},
        {"error without its code", message(NLMSG_ERROR, 7, {0xff, 0xff}), false, netlink_walk::failed, 0, {}},
        {"dump cut short", concat({message(RTM_NEWLINK, 7, lo), message(NLMSG_DONE, 7, code(-EMSGSIZE))}), false,
         netlink_walk::failed, EMSGSIZE, {lo.size()}},
        {"done without a code", message(NLMSG_DONE, 7, {}), false, netlink_walk::done, 0, {}},
        {"length past the datagram", message(RTM_NEWLINK, 7, lo, 16 + static_cast<int>(lo.size()) + 4), false,
         netlink_walk::failed, 0, {}},
        {"length below the header", concat({message(RTM_NEWLINK, 7, lo, 15)}), false, netlink_walk::failed, 0, {}},
        {"length zero", concat({message(RTM_NEWLINK, 7, lo, 0)}), false, netlink_walk::failed, 0, {}},
        {"a stray byte after a message", [&] {
             bytes b = concat({message(RTM_NEWLINK, 7, lo)});
             b.push_back(0);
             return b;
         }(),
         false, netlink_walk::failed, 0, {lo.size()}},
        {"unpadded last message", message(RTM_NEWLINK, 7, unaligned), false, netlink_walk::more, 0,
         {unaligned.size()}},
    };
    for (const row& r : rows) {
        const walk_result got = walk(r.data, r.single);
        EXPECT_EQ(r.outcome, got.outcome) << r.name;
        if (r.outcome == netlink_walk::failed && r.error != 0) {
            EXPECT_EQ(r.error, got.error) << r.name;
        }
        EXPECT_EQ(r.payloads, got.payload_sizes) << r.name;
    }
}

TEST(NetlinkWalk, EveryCutOfADatagramStaysInside) {
    const bytes whole = concat({message(RTM_NEWLINK, 7, link_payload(1, 772, IFF_UP, tun9_attributes())),
                                message(RTM_NEWLINK, 7, link_payload(2, 65534, 0, tun9_attributes())),
                                message(NLMSG_DONE, 7, code(0))});
    const size_t each = 16 + link_payload(1, 772, IFF_UP, tun9_attributes()).size();
    for (size_t n = 0; n < whole.size(); n++) {
        const walk_result got = walk(bytes(whole.begin(), whole.begin() + static_cast<long>(n)));
        // Only a message that arrived whole is handed on, and a cut one is never the end.
        EXPECT_NE(netlink_walk::done, got.outcome) << n;
        EXPECT_EQ(n / each, got.payload_sizes.size()) << n;
    }
    EXPECT_EQ(netlink_walk::done, walk(whole).outcome);
}

TEST(NetlinkLink, TunWithoutHardwareAddress) {
    if_entry e;
    ASSERT_TRUE(parse_link(link_payload(9, 65534, IFF_UP | IFF_POINTOPOINT, tun9_attributes()), &e));
    EXPECT_EQ(9u, e.index);
    EXPECT_EQ("tun9", e.description);
    EXPECT_EQ(131u, e.type);
    EXPECT_EQ(1u, e.admin_status);
    // rtnl_link_stats64 in its order, from 1000 up: rx_packets, tx_packets,
    // rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped ...
    // rx_missed_errors is the 16th, rx_nohandler the 24th.
    const if_counters& c = e.counters;
    EXPECT_EQ(1002u, c.in_octets);
    EXPECT_EQ(1000u, c.in_ucast);
    EXPECT_EQ(0u, c.in_nucast);
    EXPECT_EQ(1004u, c.in_errors);
    EXPECT_EQ(1006u + 1015u, c.in_discards);
    EXPECT_EQ(1023u, c.in_unknown_protos);
    EXPECT_EQ(1003u, c.out_octets);
    EXPECT_EQ(1001u, c.out_ucast);
    EXPECT_EQ(0u, c.out_nucast);
    EXPECT_EQ(1005u, c.out_errors);
    EXPECT_EQ(1007u, c.out_discards);
}

TEST(NetlinkLink, AttributesThatLieOrLack) {
    auto with = [](std::initializer_list<bytes> parts) {
        bytes a;
        for (const bytes& p : parts) a.insert(a.end(), p.begin(), p.end());
        return a;
    };
    auto attr = [](uint16_t type, const bytes& value, int claimed = -1) {
        bytes a;
        attribute(a, type, value, claimed);
        return a;
    };
    const bytes name = attr(IFLA_IFNAME, text("eth0"));
    const bytes stats = attr(IFLA_STATS64, stats64(25));
    struct row {
        const char* name;
        bytes payload;
        bool ok;
        const char* description;
        uint64_t nohandler;
    } rows[] = {
        {"whole", link_payload(2, 1, 0, with({name, stats})), true, "eth0", 1023},
        {"an older kernel's shorter statistics", link_payload(2, 1, 0, with({name, attr(IFLA_STATS64, stats64(16))})),
         true, "eth0", 0},
        {"a newer kernel's longer statistics", link_payload(2, 1, 0, with({name, attr(IFLA_STATS64, stats64(40))})),
         true, "eth0", 1023},
        {"statistics too short to hold the counters",
         link_payload(2, 1, 0, with({name, attr(IFLA_STATS64, stats64(15))})), false, "", 0},
        {"no statistics", link_payload(2, 1, 0, name), false, "", 0},
        {"only 32-bit statistics", link_payload(2, 1, 0, with({name, attr(IFLA_STATS, bytes(96, 1))})), false, "", 0},
        {"no name", link_payload(2, 1, 0, stats), false, "", 0},
        {"empty name", link_payload(2, 1, 0, with({attr(IFLA_IFNAME, text("")), stats})), false, "", 0},
        {"name without its terminator", link_payload(2, 1, 0, with({attr(IFLA_IFNAME, text("wg0", false)), stats})),
         true, "wg0", 1023},
        {"nested flag on the type", link_payload(2, 1, 0, with({attr(IFLA_IFNAME | NLA_F_NESTED, text("br0")), stats})),
         true, "br0", 1023},
        {"attribute longer than the message",
         link_payload(2, 1, 0, with({stats, attr(IFLA_IFNAME, text("eth0"), 200)})), false, "", 0},
        {"attribute shorter than its header", link_payload(2, 1, 0, with({name, attr(IFLA_MTU, {}, 3), stats})), false,
         "", 0},
        {"attribute of length zero", link_payload(2, 1, 0, with({name, attr(IFLA_MTU, {}, 0), stats})), false, "", 0},
        {"bytes after the last attribute", [&] {
             bytes b = link_payload(2, 1, 0, with({name, stats}));
             b.insert(b.end(), {1, 2});
             return b;
         }(),
         false, "", 0},
        {"index zero", link_payload(0, 1, 0, with({name, stats})), false, "", 0},
        {"negative index", link_payload(-4, 1, 0, with({name, stats})), false, "", 0},
        {"shorter than its header", bytes(15, 0), false, "", 0},
        {"empty", {}, false, "", 0},
    };
    for (const row& r : rows) {
        if_entry e;
        EXPECT_EQ(r.ok, parse_link(r.payload, &e)) << r.name;
        if (!r.ok) continue;
        EXPECT_EQ(r.description, e.description) << r.name;
        EXPECT_EQ(r.nohandler, e.counters.in_unknown_protos) << r.name;
        EXPECT_EQ(1002u, e.counters.in_octets) << r.name;
    }
    // The discovery and the list ask for no statistics: then none are needed,
    // but the rest must still be sound.
    if_entry e;
    ASSERT_TRUE(parse_link(link_payload(2, 65534, IFF_UP, name), &e, false));
    EXPECT_EQ("eth0", e.description);
    EXPECT_EQ(131u, e.type);
    EXPECT_EQ(0u, e.counters.in_octets);
    EXPECT_FALSE(parse_link(link_payload(2, 1, 0, with({attr(IFLA_IFNAME, text("eth0"), 200)})), &e, false));
    EXPECT_FALSE(parse_link(link_payload(2, 1, 0, attr(IFLA_MTU, {0, 0, 0, 0})), &e, false));
}

TEST(NetlinkLink, EveryCutAndFlipStaysInside) {
    const bytes whole = link_payload(3, 65534, IFF_UP, tun9_attributes());
    if_entry e;
    for (size_t n = 0; n < whole.size(); n++) {
        // The statistics are the last attribute: any cut loses them.
        EXPECT_FALSE(parse_link(bytes(whole.begin(), whole.begin() + static_cast<long>(n)), &e)) << n;
    }
    // Random bytes in place of the kernel's: whatever they say, nothing is
    // read outside the message (the sanitizer build checks that), and an
    // accepted one has a name that fits in it.
    std::mt19937 random(2027);
    for (int round = 0; round < 3000; round++) {
        bytes mangled = whole;
        for (int flips = 1 + round % 4; flips > 0; flips--) mangled[random() % mangled.size()] = random() & 0xff;
        if_entry m;
        if (parse_link(mangled, &m)) {
            EXPECT_LT(m.description.size(), mangled.size());
        }
    }
}

TEST(NetlinkAddress, LocalAddressOfEachKind) {
    auto payload = [](unsigned char family, uint32_t index, std::initializer_list<std::pair<uint16_t, bytes>> attrs) {
        ifaddrmsg info{};
        info.ifa_family = family;
        info.ifa_prefixlen = 24;
        info.ifa_index = index;
        bytes b;
        put(b, info);
        for (const auto& [type, value] : attrs) attribute(b, type, value);
        return b;
    };
    struct row {
        const char* name;
        bytes payload;
        bool ok;
        uint32_t index;
        const char* dotted;
    } rows[] = {
        {"local and address alike", payload(AF_INET, 2, {{IFA_ADDRESS, {10, 78, 0, 1}}, {IFA_LOCAL, {10, 78, 0, 1}}}),
         true, 2, "10.78.0.1"},
        {"point-to-point: the local one, not the peer",
         payload(AF_INET, 5, {{IFA_ADDRESS, {10, 0, 0, 2}}, {IFA_LOCAL, {10, 0, 0, 1}}}), true, 5, "10.0.0.1"},
        {"only the address", payload(AF_INET, 1, {{IFA_ADDRESS, {127, 0, 0, 1}}}), true, 1, "127.0.0.1"},
        {"the highest", payload(AF_INET, 7, {{IFA_LOCAL, {255, 255, 255, 255}}}), true, 7, "255.255.255.255"},
        {"IPv6", payload(AF_INET6, 1, {{IFA_ADDRESS, bytes(16, 0)}}), false, 0, ""},
        {"address of the wrong size", payload(AF_INET, 1, {{IFA_LOCAL, bytes(16, 1)}}), false, 0, ""},
        {"no address", payload(AF_INET, 1, {{IFA_LABEL, text("lo")}}), false, 0, ""},
        {"index zero", payload(AF_INET, 0, {{IFA_LOCAL, {10, 0, 0, 1}}}), false, 0, ""},
        {"cut in the address", [&] {
             bytes b = payload(AF_INET, 1, {{IFA_LOCAL, {10, 0, 0, 1}}});
             b.resize(b.size() - 2);
             return b;
         }(),
         false, 0, ""},
        {"shorter than its header", bytes(7, 0), false, 0, ""},
    };
    for (const row& r : rows) {
        if_address a;
        EXPECT_EQ(r.ok, parse_address(r.payload, &a)) << r.name;
        if (!r.ok) continue;
        EXPECT_EQ(r.index, a.index) << r.name;
        EXPECT_EQ(r.dotted, a.dotted) << r.name;
    }
}

TEST(NetlinkAddress, DottedFormOnly) {
    struct row {
        const char* text;
        bool dotted;
    } rows[] = {
        {"10.78.0.1", true},   {"0.0.0.0", true},      {"255.255.255.255", true}, {"010.78.0.1", false},
        {"10.78.0", false},    {"10.78.0.1.", false},  {"256.1.1.1", false},      {" 10.78.0.1", false},
        {"10.78.0.1 ", false}, {"tun9", false},        {"", false},               {"1111.1.1.1", false},
        {"::1", false},        {"10.78.0.1/24", false}, {"123.123.123.1234", false},
    };
    for (const row& r : rows) EXPECT_EQ(r.dotted, is_dotted_ipv4(r.text)) << r.text;
}
