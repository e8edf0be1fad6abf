#include <poll.h>

#include "kvrsysinfo/common/net.h"

int socket_wait(intptr_t socket, bool write, int milliseconds) {
    pollfd p{};
    p.fd = static_cast<int>(socket);
    p.events = write ? POLLOUT : POLLIN;
    int rc = poll(&p, 1, milliseconds);
    if (rc < 0) return -1;
    return rc > 0 ? 1 : 0;
}
