// Process names through held /proc/N/comm files: one read per process and
// walk instead of an open, a read and a close.
#include "kvrsysinfo/linux/proc_names.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// A command name has at most 15 bytes; a kernel worker's adds its queue's.
constexpr size_t name_size = 256;

// The length of the name without its line end, or -1 when the process is
// gone (reaped: its file answers ESRCH from then on).
ssize_t read_name(int fd, char* text) {
    ssize_t n;
    do n = pread(fd, text, name_size - 1, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    if (n > 0 && text[n - 1] == '\n') --n;
    return n;
}

int open_comm(int dir_fd, pid_t id) {
    char path[32];
    snprintf(path, sizeof path, "%d/comm", static_cast<int>(id));
    return openat(dir_fd, path, O_RDONLY | O_CLOEXEC);
}

}  // namespace

proc_name_table::~proc_name_table() {
    for (const entry& e : entries_) close(e.fd);
}

void proc_name_table::walk(DIR* dir, const proc_name_visitor& visit) {
    const int dir_fd = dirfd(dir);
    next_.clear();
    size_t old = 0;
    char text[name_size];
    bool going = true;
    while (going) {
        const dirent* item = readdir(dir);
        if (item == nullptr) break;
        const char* p = item->d_name;
        if (*p < '0' || *p > '9') continue;
        char* end = nullptr;
        const long parsed = std::strtol(p, &end, 10);
        if (*end != '\0' || parsed <= 0) continue;
        const pid_t id = static_cast<pid_t>(parsed);
        // Held processes listed no more before this one have ended.
        while (old < entries_.size() && entries_[old].id < id) close(entries_[old++].fd);
        int fd = -1;
        ssize_t length = -1;
        if (old < entries_.size() && entries_[old].id == id) {
            fd = entries_[old++].fd;
            length = read_name(fd, text);
            if (length < 0) {
                // Reaped since the last walk: the number may be another process's now.
                close(fd);
                fd = -1;
            }
        }
        if (fd < 0) {
            fd = open_comm(dir_fd, id);
            if (fd < 0) continue;
            length = read_name(fd, text);
            if (length < 0) {
                close(fd);
                continue;
            }
        }
        // The table stays ascending even if a directory lists out of order.
        if (next_.size() < bound_ && (next_.empty() || next_.back().id < id)) next_.push_back({id, fd});
        else close(fd);
        going = visit(id, std::string_view(text, static_cast<size_t>(length)));
    }
    // Cut short: the processes not reached were not seen to end.
    for (; old < entries_.size(); ++old) {
        if (!going && next_.size() < bound_ && (next_.empty() || next_.back().id < entries_[old].id))
            next_.push_back(entries_[old]);
        else close(entries_[old].fd);
    }
    entries_.swap(next_);
    next_.clear();
}

size_t proc_name_table_bound() {
    constexpr size_t most = 4096;
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return most;
    return std::min<size_t>(most, static_cast<size_t>(files.rlim_cur / 2));
}
