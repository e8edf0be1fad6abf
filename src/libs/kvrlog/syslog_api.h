// The syslog(3) calls of the system log type (Linux target), behind a table
// that tests replace to see what the agent hands over.
#pragma once

struct syslog_functions {
    void (*open)(const char* identity, int option, int facility);
    void (*write)(int priority, const char* text);  // the text is written as it is, not as a format
    void (*close)();
};

// The table in use; starts with openlog, syslog and closelog.
syslog_functions& syslog_api();
