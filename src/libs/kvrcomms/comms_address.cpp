// Written once over the BSD socket names, which Winsock provides as well; only
// the headers that declare them differ.
#include "kvrcomms/comms_address.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstdint>
#include <cstring>

int native_type_of(int type) {
    if (type == NET_STREAM) return SOCK_STREAM;
    if (type == NET_DATAGRAM) return SOCK_DGRAM;
    return 0;
}

int family_of_native(int native) {
    if (native == AF_INET) return NET_FAMILY_IPV4;
    if (native == AF_INET6) return NET_FAMILY_IPV6;
    return NET_FAMILY_OTHER;
}

void fill_address(net_address* out, const sockaddr* sa, size_t length) {
    *out = net_address{};
    if (length > sizeof(out->storage)) length = sizeof(out->storage);
    memcpy(out->storage, sa, length);
    out->length = static_cast<uint32_t>(length);
    out->native_family = sa->sa_family;
    out->family = family_of_native(sa->sa_family);
    if (out->family == NET_FAMILY_IPV4) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(out->storage);
        out->ip.family = 4;
        memcpy(out->ip.bytes, &sin->sin_addr, 4);
        out->port = ntohs(sin->sin_port);
    } else if (out->family == NET_FAMILY_IPV6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(out->storage);
        out->ip.family = 6;
        memcpy(out->ip.bytes, &sin6->sin6_addr, 16);
        out->port = ntohs(sin6->sin6_port);
    }
}
