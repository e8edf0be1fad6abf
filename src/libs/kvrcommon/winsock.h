// The one start of Windows Sockets 2.2 for the whole process (Windows target
// only): the first caller starts it, it runs until the process ends.
#pragma once

// 0 once Winsock runs; otherwise the WSAStartup error code, and a later call
// tries again.
int winsock_start();
