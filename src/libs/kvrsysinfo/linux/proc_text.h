// Reading a whole /proc or /sys file for the Linux host items.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

// 0 and the text, or -1 with errno set. The file is read to its end, because
// /proc files are generated per read call.
inline int read_proc_text(const char* path, std::string* text) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    text->clear();
    char buffer[8192];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int saved = errno;
            close(fd);
            errno = saved;
            return -1;
        }
        if (n == 0) break;
        text->append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return 0;
}
