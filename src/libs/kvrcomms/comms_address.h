// The translation between the system's socket addresses and net_address that
// both socket layers share: Winsock and BSD sockets use the same names for it.
#pragma once

#include <cstddef>

#include "kvrcomms/comms_socket.h"

struct sockaddr;

// SOCK_STREAM or SOCK_DGRAM for NET_STREAM or NET_DATAGRAM; 0 for any.
int native_type_of(int type);
// NET_FAMILY_IPV4, NET_FAMILY_IPV6 or NET_FAMILY_OTHER for an AF_ value.
int family_of_native(int native);
// Copies the address (cut to net_address's storage) and reads its IP and port.
void fill_address(net_address* out, const sockaddr* sa, size_t length);
