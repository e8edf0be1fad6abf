// Reading key and certificate files, and their permissions, on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kvrbase/error_text.h"
#include "kvrtls/tls_internal.h"

int tls_read_file(const std::string& path, secret_bytes* bytes, std::string* error) {
    bytes->clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = errno_text(errno);
        return -1;
    }
    wiped_chunk chunk;
    for (;;) {
        ssize_t n = read(fd, chunk.bytes, sizeof(chunk.bytes));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = errno_text(errno);
            close(fd);
            return -1;
        }
        if (n == 0) break;
        bytes->insert(bytes->end(), chunk.bytes, chunk.bytes + n);
        // A key or certificate file is small; a device or a huge file is a mistake.
        if (bytes->size() > 16 * 1024 * 1024) {
            *error = "the file is larger than 16 MiB";
            close(fd);
            return -1;
        }
    }
    close(fd);
    return 0;
}

bool tls_file_readable_by_others(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    return (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}
