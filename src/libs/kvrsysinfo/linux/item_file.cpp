// Reading an item's file on Linux: opened non-blocking, so that neither a
// FIFO without a writer nor a device without data holds the listener.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <cerrno>

#include "kvrcommon/encoding.h"
#include "kvrsysinfo/common/item_file.h"
#include "threads/stop_fd_posix.h"

int item_file_open(const char* path) {
    int fd = open_utf8_path(path, O_RDONLY | O_NONBLOCK);
    if (fd != -1 || errno != ENXIO) return fd;
    // A socket cannot be opened for reading; a descriptor of the path alone
    // lets the caller see what it is and refuse it by its kind.
    fd = open_utf8_path(path, O_PATH);
    if (fd != -1 && !item_file_is_stream(fd)) {
        file_close(fd);
        fd = -1;
        errno = ENXIO;
    }
    return fd;
}

bool item_file_is_stream(int fd) {
    struct stat status;
    if (fstat(fd, &status) != 0) return false;  // the read reports it
    return S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode);
}

bool item_file_read_would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

int item_file_wait_readable(int fd, int milliseconds) {
    pollfd p{fd, POLLIN, 0};
    int rc = kvr_poll_or_stop(&p, 1, milliseconds);
    if (rc < 0) return -1;
    return rc > 0 ? 1 : 0;
}
