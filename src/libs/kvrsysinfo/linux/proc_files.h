// The small files of the processes of a /proc directory, held open from one
// walk to the next: opening a /proc file costs several times what reading an
// open one does, and procfs regenerates the text at every read from offset 0.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

enum proc_file { PROC_FILE_COMM, PROC_FILE_STAT, PROC_FILE_STATM, PROC_FILE_IO, PROC_FILE_KINDS };

using proc_name_visitor = std::function<bool(pid_t id, std::string_view name)>;

// A held file is bound to its process, not to its number: once the process
// has been reaped, a read of it fails (ESRCH) even when a new process has the
// same number, so a reused number is opened afresh, never mistaken. Every
// file of a process is opened while its name file still reads, so that all
// of them belong to the process the name came from.
class proc_file_table {
public:
    // At most `bound` files are held; past it the files are read with an
    // open, a read and a close each, as without the table.
    proc_file_table(const char* root, size_t bound);
    ~proc_file_table();
    proc_file_table(const proc_file_table&) = delete;
    proc_file_table& operator=(const proc_file_table&) = delete;

    // The descriptor of the root, for paths of a process relative to it;
    // -1 while the root could not be opened.
    int root_fd() const;

    // Lists the processes and calls visit(id, name) for each one that has a
    // name, until it returns false. A process that ended during the walk is
    // passed by. The files of processes no longer listed are closed; after a
    // walk cut short by `visit` the files of the processes after it stay.
    // 0, or -1 when the root cannot be opened (the next walk tries again).
    int walk(const proc_name_visitor& visit);

    // The text of one file of a process, NUL-ended in at most `size` bytes:
    // its length, or -1 when the process has ended (or cannot be read).
    ssize_t read(pid_t id, proc_file kind, char* text, size_t size);

    size_t held() const { return held_; }
    size_t files_held(pid_t id) const;
    size_t bound() const { return bound_; }

private:
    struct entry {
        pid_t id;
        int fd[PROC_FILE_KINDS];
    };
    void close_entry(entry& e);
    int open_file(pid_t id, proc_file kind) const;
    ssize_t read_unheld(pid_t id, proc_file kind, char* text, size_t size) const;

    const char* root_;
    DIR* dir_;
    size_t bound_;
    size_t held_ = 0;
    bool walking_ = false;
    std::vector<entry> entries_;  // ascending by id, as /proc lists them
    std::vector<entry> next_;     // the table the running walk builds
};

// The bound the agent's table uses: a quarter of the descriptor limit, so that
// under the common soft limit of 1024 the held log files (MaxHeldLogFiles, 500
// by default), sockets and commands keep the rest, and at most 4096, because
// each held file keeps a page of kernel memory for its text.
size_t proc_file_table_bound();

// The file's name in a process's directory ("comm", "stat", ...).
const char* proc_file_name(proc_file kind);
