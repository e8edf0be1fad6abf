#include <winsock2.h>

#include <mutex>

#include "kvrcommon/winsock.h"

int winsock_start() {
    static std::mutex lock;
    static bool started = false;
    std::lock_guard<std::mutex> guard(lock);
    if (started) return 0;
    WSADATA data;
    int rc = WSAStartup(MAKEWORD(2, 2), &data);
    if (rc != 0) return rc;
    started = true;
    return 0;
}
