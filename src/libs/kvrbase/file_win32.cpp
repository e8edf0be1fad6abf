#include <fcntl.h>
#include <io.h>

#include "kvrbase/file.h"
#include "kvrbase/wide.h"

int stat_utf8(const char* path, kvr_stat_t* status) {
    std::wstring wpath = utf8_to_wide(path);
    if (_wstat64(wpath.c_str(), status) != 0) return -1;
    // Only a regular file may report its size late; anything else is not opened.
    if ((status->st_mode & _S_IFMT) != _S_IFREG || status->st_size != 0) return 0;
    int fd = _wopen(wpath.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) return -1;
    int rc = _fstat64(fd, status);
    _close(fd);
    return rc == 0 ? 0 : -1;
}
