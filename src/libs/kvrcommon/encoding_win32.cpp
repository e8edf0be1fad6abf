// Windows side of the text encodings: code pages through MultiByteToWideChar and the
// UTF-16 result to UTF-8, and descriptors of the C run time opened through the UTF-16
// path, in binary mode and not inherited.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <climits>

#include "kvrcommon/encoding.h"
#include "kvrbase/wide.h"

int code_page_to_utf8(unsigned code_page, const char* in, size_t in_size, std::string* out) {
    out->clear();
    if (code_page != CP_ACP && !IsValidCodePage(code_page)) return -1;
    if (in_size == 0) return 0;
    if (in_size > static_cast<size_t>(INT_MAX)) in_size = INT_MAX;
    int n = MultiByteToWideChar(code_page, 0, in, static_cast<int>(in_size), nullptr, 0);
    if (n <= 0) return GetLastError() == ERROR_INVALID_PARAMETER ? -1 : 0;
    std::wstring wide(static_cast<size_t>(n), L'\0');
    if (MultiByteToWideChar(code_page, 0, in, static_cast<int>(in_size), wide.data(), n) != n) return 0;
    // Text the UTF-8 encoder rejects gives the empty string.
    *out = wide_to_utf8(wide);
    return 0;
}

int open_utf8_path(const char* path, int flags) {
    std::wstring wpath = utf8_to_wide(path);
    return _wopen(wpath.c_str(), flags | _O_BINARY | _O_NOINHERIT);
}

int64_t file_seek(int fd, int64_t offset, int whence) { return _lseeki64(fd, offset, whence); }

int64_t file_read(int fd, void* buffer, size_t size) {
    if (size > static_cast<size_t>(INT_MAX)) size = INT_MAX;
    return _read(fd, buffer, static_cast<unsigned>(size));
}

int file_close(int fd) { return _close(fd); }

int file_status(int fd, kvr_stat_t* status) { return _fstat64(fd, status); }
