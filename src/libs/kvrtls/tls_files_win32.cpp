// Reading key and certificate files on Windows, by UTF-8 path.
#include <windows.h>

#include "kvrbase/error_text.h"
#include "kvrbase/wide.h"
#include "kvrtls/tls_internal.h"

int tls_read_file(const std::string& path, secret_bytes* bytes, std::string* error) {
    bytes->clear();
    HANDLE h = CreateFileW(utf8_to_wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *error = system_error_text(GetLastError());
        return -1;
    }
    wiped_chunk chunk;
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h, chunk.bytes, sizeof(chunk.bytes), &n, nullptr)) {
            *error = system_error_text(GetLastError());
            CloseHandle(h);
            return -1;
        }
        if (n == 0) break;
        bytes->insert(bytes->end(), chunk.bytes, chunk.bytes + n);
        if (bytes->size() > 16 * 1024 * 1024) {
            *error = "the file is larger than 16 MiB";
            CloseHandle(h);
            return -1;
        }
    }
    CloseHandle(h);
    return 0;
}

// Windows grants reading by access lists, not by mode bits: the agent does not
// judge them.
bool tls_file_readable_by_others(const std::string&) { return false; }
