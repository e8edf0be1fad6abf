// The two host names on Linux: the kernel's node name stands for the computer
// name, gethostname for the network host name.
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>

#include "kvrbase/str.h"
#include "kvrlog/log.h"
#include "kvrsysinfo/common/hostname.h"

int read_computer_name(std::string* name, std::string* error) {
    struct utsname system;
    if (uname(&system) != 0) {
        const char* reason = errno_text(errno);
        log_write(LOG_LEVEL_ERR, "uname() failed: %s", reason);
        *error = format_string("Cannot obtain computer name: %s", reason);
        return -1;
    }
    *name = system.nodename;
    return 0;
}

int read_network_host_name(std::string* name, std::string* error) {
    char buffer[256];
    if (gethostname(buffer, sizeof(buffer)) != 0) {
        const char* reason = errno_text(errno);
        log_write(LOG_LEVEL_ERR, "gethostname() failed: %s", reason);
        *error = format_string("Cannot obtain host name: %s", reason);
        return -1;
    }
    // A name that filled the buffer comes back without its terminator.
    buffer[sizeof(buffer) - 1] = '\0';
    *name = buffer;
    return 0;
}
