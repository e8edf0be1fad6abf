// The command names of the processes of a /proc directory, read through
// files held open from one walk to the next: opening a /proc file costs
// several times what reading an open one does, and procfs regenerates the
// text at every read from offset 0.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

using proc_name_visitor = std::function<bool(pid_t id, std::string_view name)>;

// Held files are bound to the process, not to its number: once the process
// has been reaped, a read of its file fails (ESRCH) even when a new process
// has the same number, so a reused number is reopened, never mistaken.
class proc_name_table {
public:
    // At most `bound` files are held; the processes past it are read with
    // an open, a read and a close each, as without the table.
    explicit proc_name_table(size_t bound) : bound_(bound) {}
    ~proc_name_table();
    proc_name_table(const proc_name_table&) = delete;
    proc_name_table& operator=(const proc_name_table&) = delete;

    // Lists `dir` (a /proc opened by the caller, read from its start) and
    // calls visit(id, name) for every process that has a name, until it
    // returns false. A process that ended during the walk is passed by. The
    // files of processes no longer listed are closed; after a walk cut short
    // by `visit` the files of the processes after it stay as they were.
    void walk(DIR* dir, const proc_name_visitor& visit);

    size_t held() const { return entries_.size(); }
    size_t bound() const { return bound_; }

private:
    struct entry {
        pid_t id;
        int fd;
    };
    size_t bound_;
    std::vector<entry> entries_;  // ascending by id, as /proc lists them
    std::vector<entry> next_;     // the table the running walk builds
};

// The bound the agent's table uses: half the descriptor limit, so that log
// files, sockets and commands keep the other half, and at most 4096, because
// each held file keeps a page of kernel memory for its text.
size_t proc_name_table_bound();
