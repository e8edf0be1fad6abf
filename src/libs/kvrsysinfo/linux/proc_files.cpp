// Process files held open: one read per process and walk instead of an open,
// a read and a close.
#include "kvrsysinfo/linux/proc_files.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace {

const char* const file_names[PROC_FILE_KINDS] = {"comm", "stat", "statm", "io"};

// A command name has at most 15 bytes; a kernel worker's adds its queue's.
constexpr size_t name_size = 256;

ssize_t read_at_start(int fd, char* text, size_t size) {
    ssize_t n;
    do n = pread(fd, text, size - 1, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    text[n] = '\0';
    return n;
}

// The length of the name without its line end, or -1 when the process is gone.
ssize_t read_name(int fd, char* text) {
    ssize_t n = read_at_start(fd, text, name_size);
    if (n > 0 && text[n - 1] == '\n') --n;
    return n;
}

}  // namespace

proc_file_table::proc_file_table(const char* root, size_t bound) : root_(root), dir_(opendir(root)), bound_(bound) {}

proc_file_table::~proc_file_table() {
    for (entry& e : entries_) close_entry(e);
    if (dir_ != nullptr) closedir(dir_);
}

int proc_file_table::root_fd() const { return dir_ != nullptr ? dirfd(dir_) : -1; }

void proc_file_table::close_entry(entry& e) {
    for (int& fd : e.fd)
        if (fd >= 0) {
            close(fd);
            fd = -1;
            --held_;
        }
}

int proc_file_table::open_file(pid_t id, proc_file kind) const {
    char path[32];
    snprintf(path, sizeof path, "%d/%s", static_cast<int>(id), file_names[kind]);
    return openat(dirfd(dir_), path, O_RDONLY | O_CLOEXEC);
}

ssize_t proc_file_table::read_unheld(pid_t id, proc_file kind, char* text, size_t size) const {
    const int fd = open_file(id, kind);
    if (fd < 0) return -1;
    const ssize_t n = read_at_start(fd, text, size);
    close(fd);
    return n;
}

int proc_file_table::walk(const proc_name_visitor& visit) {
    if (dir_ == nullptr) dir_ = opendir(root_);
    if (dir_ == nullptr) return -1;
    rewinddir(dir_);  // procfs lists the processes of the moment again
    next_.clear();
    walking_ = true;
    size_t old = 0;
    char text[name_size];
    bool going = true;
    while (going) {
        const dirent* item = readdir(dir_);
        if (item == nullptr) break;
        const char* p = item->d_name;
        if (*p < '0' || *p > '9') continue;
        char* end = nullptr;
        const long parsed = std::strtol(p, &end, 10);
        if (*end != '\0' || parsed <= 0) continue;
        const pid_t id = static_cast<pid_t>(parsed);
        // Held processes listed no more before this one have ended.
        while (old < entries_.size() && entries_[old].id < id) close_entry(entries_[old++]);
        entry e{id, {}};
        std::fill(std::begin(e.fd), std::end(e.fd), -1);
        ssize_t length = -1;
        if (old < entries_.size() && entries_[old].id == id) {
            e = entries_[old++];
            length = read_name(e.fd[PROC_FILE_COMM], text);
            // Reaped since the last walk: the number may be another process's now.
            if (length < 0) close_entry(e);
        }
        if (length < 0) {
            const int fd = open_file(id, PROC_FILE_COMM);
            if (fd < 0) continue;
            length = read_name(fd, text);
            if (length < 0) {
                close(fd);
                continue;
            }
            e.fd[PROC_FILE_COMM] = fd;
            ++held_;
            if (held_ > bound_) close_entry(e);
        }
        // The table stays ascending even if a directory lists out of order.
        if (e.fd[PROC_FILE_COMM] >= 0 && (next_.empty() || next_.back().id < id)) next_.push_back(e);
        else close_entry(e);
        going = visit(id, std::string_view(text, static_cast<size_t>(length)));
    }
    // Cut short: the processes not reached were not seen to end.
    for (; old < entries_.size(); ++old) {
        if (!going && (next_.empty() || next_.back().id < entries_[old].id)) next_.push_back(entries_[old]);
        else close_entry(entries_[old]);
    }
    entries_.swap(next_);
    next_.clear();
    walking_ = false;
    return 0;
}

ssize_t proc_file_table::read(pid_t id, proc_file kind, char* text, size_t size) {
    if (dir_ == nullptr || size == 0) return -1;
    // Inside a walk the visited process is in the table the walk builds.
    std::vector<entry>& table = walking_ ? next_ : entries_;
    auto found = std::lower_bound(table.begin(), table.end(), id,
                                  [](const entry& e, pid_t key) { return e.id < key; });
    if (found == table.end() || found->id != id) return read_unheld(id, kind, text, size);
    entry& e = *found;
    if (e.fd[kind] < 0) {
        if (held_ >= bound_) return read_unheld(id, kind, text, size);
        const int fd = open_file(id, kind);
        if (fd < 0) return -1;
        // Opened by number: it is the named process's file only if that
        // process still lives (its number cannot be reused before it is reaped).
        char name[name_size];
        if (read_name(e.fd[PROC_FILE_COMM], name) < 0) {
            close(fd);
            return -1;
        }
        e.fd[kind] = fd;
        ++held_;
    }
    return read_at_start(e.fd[kind], text, size);
}

size_t proc_file_table::files_held(pid_t id) const {
    size_t n = 0;
    for (const entry& e : entries_)
        if (e.id == id)
            for (int fd : e.fd) n += fd >= 0 ? 1 : 0;
    return n;
}

const char* proc_file_name(proc_file kind) { return file_names[kind]; }

size_t proc_file_table_bound() {
    constexpr size_t most = 4096;
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return most;
    return std::min<size_t>(most, static_cast<size_t>(files.rlim_cur / 4));
}
