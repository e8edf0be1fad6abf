// The kernel's routing-netlink answers about links and IPv4 addresses, read
// from raw bytes. Every length in them is checked against what is left of the
// buffer before it is used, and every field is copied out, never cast in place:
// a short, cut or malformed message is refused, never read past.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kvrsysinfo/common/host_items.h"

// What one walk over a received buffer found.
enum class netlink_walk {
    more,    // every message was taken; the answer goes on in the next datagram
    done,    // the end of the answer: NLMSG_DONE, or the reply of a single request
    failed,  // the kernel answered with an error (its errno in *error), or the bytes are malformed
};

// A message of the wanted type: its payload, after the message header.
using netlink_payload_fn = void (*)(void* context, const unsigned char* payload, size_t length);

// The messages a walk hands on: those of the request's sequence number and
// of one type. With `single` the first of them ends the answer, as the reply
// of a request that is not a dump does.
struct netlink_wanted {
    uint32_t sequence;
    uint16_t type;
    bool single;
};

// Walks the messages of one datagram. Messages of another sequence number
// (left from an earlier request) and of other types are skipped.
netlink_walk walk_netlink_messages(const unsigned char* data, size_t length, netlink_wanted wanted,
                                   netlink_payload_fn each, void* context, int* error);

// An RTM_NEWLINK payload (ifinfomsg and attributes): the index, the name as
// description, the type, the administrative status and, `with_counters`, the
// 64-bit counters. False when it is malformed or has no name, or no 64-bit
// statistics where they are needed.
bool parse_link_payload(const unsigned char* payload, size_t length, bool with_counters, if_entry* entry);

// An RTM_NEWADDR payload (ifaddrmsg and attributes) of an IPv4 address: the
// interface index and the local address in dotted form. False when it is
// malformed, of another family or without an address.
bool parse_ipv4_address_payload(const unsigned char* payload, size_t length, if_address* address);

// True when `text` is an IPv4 address in the dotted form the tables use
// ("10.0.0.1", no leading zeros), the only texts an address can match.
bool is_dotted_ipv4(std::string_view text);
