// Processes from /proc: the name is the kernel's command name (the base name
// of the executable, as pgrep matches it), the owner the effective uid's
// account. A walk reads one small file per process, held open between walks
// (proc_files.h); owners and figures are read only for the processes that
// passed the name test.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>

#include "kvrsysinfo/common/proc.h"
#include "kvrsysinfo/linux/proc_files.h"

namespace {

struct dir_closer {
    void operator()(DIR* d) const { closedir(d); }
};

// The agent's held files: shared by the item threads and used by one at a
// time; a thread that finds them taken reads without them.
std::mutex table_mutex;
proc_file_table& shared_table() {
    static proc_file_table table("/proc", proc_file_table_bound());
    return table;
}
// The table of this thread's running walk, whose lock it holds; null
// outside a walk.
thread_local proc_file_table* walk_table = nullptr;

// Owners found in the current second: most processes share a few accounts,
// and each password database lookup reads a file. Kept for a second, so that
// the items of one pass that read owners after their walk find them too,
// and a renamed account shows within a second.
struct owner_entry {
    uid_t uid;
    char name[256];
};
constexpr int owner_cache_size = 8;
thread_local owner_entry owner_cache[owner_cache_size];
thread_local int owner_cache_used = 0;
thread_local time_t owner_cache_second = 0;

void keep_owners_of_this_second() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    if (now.tv_sec == owner_cache_second) return;
    owner_cache_second = now.tv_sec;
    owner_cache_used = 0;
}

// The directory of a process, or one of its files, as a path for openat or
// fstatat: relative to the walk's directory, or absolute outside a walk.
struct proc_path {
    int base;
    char text[64];
    proc_path(process_id id, const char* file) {
        const int walk_dir = walk_table != nullptr ? walk_table->root_fd() : -1;
        base = walk_dir >= 0 ? walk_dir : AT_FDCWD;
        snprintf(text, sizeof(text), "%s%llu%s%s", walk_dir >= 0 ? "" : "/proc/", static_cast<unsigned long long>(id),
                 file[0] != '\0' ? "/" : "", file);
    }
};

// The text of a small /proc file of a process, at most `size - 1` bytes and
// NUL-ended: its length, or -1 when it cannot be read. A generated file gives
// all of its text to the first read that has room for it.
ssize_t read_proc_file(process_id id, proc_file kind, char* text, size_t size) {
    const pid_t pid = static_cast<pid_t>(id);
    if (walk_table != nullptr) return walk_table->read(pid, kind, text, size);
    std::unique_lock<std::mutex> lock(table_mutex, std::try_to_lock);
    if (lock.owns_lock() && shared_table().root_fd() >= 0) return shared_table().read(pid, kind, text, size);
    proc_path path(id, proc_file_name(kind));
    int fd = openat(path.base, path.text, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n;
    do n = read(fd, text, size - 1);
    while (n < 0 && errno == EINTR);
    close(fd);
    if (n < 0) return -1;
    text[n] = '\0';
    return n;
}

// The number after "label" at the start of a line of a "name: value" file;
// `skip` numbers after the label are passed over first.
bool field_value(const char* text, const char* label, int skip, unsigned long long* value) {
    size_t length = std::strlen(label);
    for (const char* line = text; *line != '\0';) {
        if (std::strncmp(line, label, length) == 0) {
            const char* p = line + length;
            for (int i = 0; i <= skip; ++i) {
                char* end = nullptr;
                *value = std::strtoull(p, &end, 10);
                if (end == p) return false;
                p = end;
            }
            return true;
        }
        const char* eol = std::strchr(line, '\n');
        if (eol == nullptr) break;
        line = eol + 1;
    }
    return false;
}

int for_each_process(bool names, const std::function<bool(const std::string&, process_id)>& visit,
                     std::string* error) {
    std::string name;
    if (names) {
        std::unique_lock<std::mutex> lock(table_mutex, std::try_to_lock);
        std::optional<proc_file_table> unheld;
        proc_file_table* table = &shared_table();
        if (!lock.owns_lock()) table = &unheld.emplace("/proc", 0);
        struct walk_scope {
            explicit walk_scope(proc_file_table* t) { walk_table = t; }
            ~walk_scope() { walk_table = nullptr; }
        } scope(table);
        const int rc = table->walk([&](pid_t id, std::string_view text) {
            name.assign(text);
            return visit(name, static_cast<process_id>(id));
        });
        if (rc != 0) *error = "Cannot obtain system information.";
        return rc;
    }
    std::unique_ptr<DIR, dir_closer> dir(opendir("/proc"));
    if (!dir) {
        *error = "Cannot obtain system information.";
        return -1;
    }
    while (dirent* entry = readdir(dir.get())) {
        const char* p = entry->d_name;
        if (*p < '0' || *p > '9') continue;
        char* end = nullptr;
        process_id id = std::strtoull(p, &end, 10);
        if (*end != '\0') continue;
        if (!visit(name, id)) break;
    }
    return 0;
}

// The effective uid: the owner of the process's directory. The kernel gives
// the directory the effective uid even where the process is not dumpable
// (only the files in it then belong to root), because tools have always read
// the owner there; a kernel thread's is root.
bool effective_uid(process_id id, uid_t* uid) {
    proc_path path(id, "");
    struct stat st;
    if (fstatat(path.base, path.text, &st, 0) != 0) return false;
    *uid = st.st_uid;
    return true;
}

int read_owner(process_id id, std::string* owner) {
    uid_t uid = 0;
    if (!effective_uid(id, &uid)) return -1;
    keep_owners_of_this_second();
    for (int i = 0; i < owner_cache_used; ++i)
        if (owner_cache[i].uid == uid) {
            *owner = owner_cache[i].name;
            return 0;
        }
    passwd entry;
    passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(uid, &entry, buffer, sizeof(buffer), &found) != 0 || found == nullptr) return -1;
    *owner = found->pw_name;
    if (owner_cache_used < owner_cache_size && owner->size() < sizeof(owner_cache[0].name)) {
        owner_entry& e = owner_cache[owner_cache_used++];
        e.uid = uid;
        memcpy(e.name, owner->c_str(), owner->size() + 1);
    }
    return 0;
}

// Fields of /proc/N/stat after the command name: minflt is field 10, majflt
// 12, utime 14 and stime 15 (counted from 1 with the pid as field 1).
bool stat_fields(process_id id, unsigned long long* minflt, unsigned long long* majflt, unsigned long long* utime,
                 unsigned long long* stime) {
    char stat[1024];
    if (read_proc_file(id, PROC_FILE_STAT, stat, sizeof(stat)) < 0) return false;
    const char* close_paren = std::strrchr(stat, ')');
    if (close_paren == nullptr) return false;
    const char* p = close_paren + 1;
    unsigned long long values[16] = {};
    // Field 3 (the state letter) comes first after the name.
    for (int field = 3; field <= 15; ++field) {
        while (*p == ' ') ++p;
        if (*p == '\0') return false;
        if (field == 3) {
            while (*p != ' ' && *p != '\0') ++p;
            continue;
        }
        char* end = nullptr;
        values[field] = std::strtoull(p, &end, 10);
        if (end == p) return false;
        p = end;
    }
    *minflt = values[10];
    *majflt = values[12];
    *utime = values[14];
    *stime = values[15];
    return true;
}

// The total and resident size in kilobytes from statm (pages), the figures
// that status gives as VmSize and VmRSS; a kernel thread has zeros there.
bool memory_sizes(process_id id, unsigned long long* size_kb, unsigned long long* resident_kb) {
    char statm[256];
    if (read_proc_file(id, PROC_FILE_STATM, statm, sizeof(statm)) < 0) return false;
    char* end = nullptr;
    unsigned long long size = std::strtoull(statm, &end, 10);
    if (end == statm) return false;
    const char* p = end;
    unsigned long long resident = std::strtoull(p, &end, 10);
    if (end == p) return false;
    static const unsigned long long page_kb = static_cast<unsigned long long>(sysconf(_SC_PAGESIZE)) / 1024;
    *size_kb = size * page_kb;
    *resident_kb = resident * page_kb;
    return true;
}

int read_attribute(process_id id, proc_attribute attribute, double* value) {
    switch (attribute) {
        case PROC_VMSIZE:
        case PROC_WKSET: {
            unsigned long long size_kb = 0, resident_kb = 0;
            if (!memory_sizes(id, &size_kb, &resident_kb)) return 1;
            *value = static_cast<double>(attribute == PROC_VMSIZE ? size_kb : resident_kb);
            return 0;
        }
        case PROC_PF:
        case PROC_KTIME:
        case PROC_UTIME: {
            unsigned long long minflt, majflt, utime, stime;
            if (!stat_fields(id, &minflt, &majflt, &utime, &stime)) return 1;
            if (attribute == PROC_PF) {
                *value = static_cast<double>(minflt + majflt);
                return 0;
            }
            static const long ticks = sysconf(_SC_CLK_TCK);
            if (ticks <= 0) return -1;
            unsigned long long t = attribute == PROC_KTIME ? stime : utime;
            *value = static_cast<double>(t * 1000ULL / static_cast<unsigned long long>(ticks));
            return 0;
        }
        case PROC_GDIOBJ:
        case PROC_USEROBJ:
            return -1;  // no such objects on this system
        case PROC_IO_READ_B:
        case PROC_IO_READ_OP:
        case PROC_IO_WRITE_B:
        case PROC_IO_WRITE_OP: {
            char io[1024];
            // Another user's process cannot be read: skipped like one that cannot be opened.
            if (read_proc_file(id, PROC_FILE_IO, io, sizeof(io)) < 0) return 1;
            const char* label = attribute == PROC_IO_READ_B    ? "rchar:"
                                : attribute == PROC_IO_READ_OP ? "syscr:"
                                : attribute == PROC_IO_WRITE_B ? "wchar:"
                                                               : "syscw:";
            unsigned long long n = 0;
            if (!field_value(io, label, 0, &n)) return -1;
            *value = static_cast<double>(n);
            return 0;
        }
        case PROC_IO_OTHER_B:
        case PROC_IO_OTHER_OP:
            return -1;  // Linux counts no operations besides reads and writes
    }
    return -1;
}

}  // namespace

process_platform system_process_platform() { return {for_each_process, read_owner, read_attribute}; }
