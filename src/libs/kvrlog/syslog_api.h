// The syslog(3) calls of the system log type (Linux target), behind a table
// that tests replace to see what the agent hands over.
#pragma once

#include <string>

struct syslog_functions {
    void (*open)(const char* identity, int option, int facility);
    void (*write)(int priority, const char* text);  // the text is written as it is, not as a format
    void (*close)();
    // true when the system log takes messages; otherwise false and why.
    bool (*reachable)(std::string* reason);
};

// The table in use; starts with openlog, syslog, closelog and a connection
// test of the socket that syslog(3) writes to.
syslog_functions& syslog_api();

// Whether a datagram (or else a stream) connection to the local socket at
// `path` can be made, as syslog(3) makes it; on failure *reason names the
// path and the system's error.
bool log_socket_reachable(const char* path, std::string* reason);
