#include <winsock2.h>

#include "kvrsysinfo/common/net.h"

int socket_wait(intptr_t socket, bool write, int milliseconds) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(static_cast<SOCKET>(socket), &set);
    timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
    int rc = select(0, write ? nullptr : &set, write ? &set : nullptr, nullptr, &limit);
    if (rc == SOCKET_ERROR) return -1;
    return rc > 0 ? 1 : 0;
}
