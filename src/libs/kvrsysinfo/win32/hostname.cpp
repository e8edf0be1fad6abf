// The two host names on Windows: GetComputerNameW gives the NetBIOS computer
// name, Winsock's gethostname the network host name.
#include <winsock2.h>
#include <windows.h>

#include "kvrbase/str.h"
#include "kvrbase/wide.h"
#include "kvrcommon/winsock.h"
#include "kvrlog/log.h"
#include "kvrsysinfo/common/hostname.h"

int read_computer_name(std::string* name, std::string* error) {
    wchar_t buffer[256];
    DWORD size = 256;
    if (!GetComputerNameW(buffer, &size)) {
        const char* reason = system_error_text(GetLastError());
        log_write(LOG_LEVEL_ERR, "GetComputerName() failed: %s", reason);
        *error = format_string("Cannot obtain computer name: %s", reason);
        return -1;
    }
    *name = wide_to_utf8(std::wstring_view(buffer, size));
    return 0;
}

int read_network_host_name(std::string* name, std::string* error) {
    if (int code = winsock_start(); code != 0) {
        const char* reason = system_error_text(static_cast<unsigned long>(code));
        log_write(LOG_LEVEL_ERR, "WSAStartup() failed: %s", reason);
        *error = format_string("Cannot initialize Winsock DLL: %s", reason);
        return -1;
    }
    char buffer[256];
    if (gethostname(buffer, sizeof(buffer)) != 0) {
        const char* reason = system_error_text(static_cast<unsigned long>(WSAGetLastError()));
        log_write(LOG_LEVEL_ERR, "gethostname() failed: %s", reason);
        *error = format_string("Cannot obtain host name: %s", reason);
        return -1;
    }
    buffer[sizeof(buffer) - 1] = '\0';
    *name = buffer;
    return 0;
}
