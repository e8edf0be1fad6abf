#include <fcntl.h>
#include <unistd.h>

#include "kvrcommon/file.h"

int stat_utf8(const char* path, kvr_stat_t* status) {
    if (stat(path, status) != 0) return -1;
    if (S_ISDIR(status->st_mode) || status->st_size != 0) return 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    int rc = fstat(fd, status);
    close(fd);
    return rc == 0 ? 0 : -1;
}
