#include <fcntl.h>
#include <unistd.h>

#include "kvrcommon/file.h"
#include "kvrcommon/unique_handle.h"

int stat_utf8(const char* path, kvr_stat_t* status) {
    if (stat(path, status) != 0) return -1;
    // Only regular files (those of /proc, for example) tell their size on open;
    // opening a FIFO, a socket or a device gains nothing and may fail.
    if (!S_ISREG(status->st_mode) || status->st_size != 0) return 0;
    unique_fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return -1;
    return fstat(fd.get(), status) == 0 ? 0 : -1;
}
