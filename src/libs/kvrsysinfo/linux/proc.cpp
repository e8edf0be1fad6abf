// Processes from /proc: the name is the kernel's command name (the base name
// of the executable, as pgrep matches it), the owner the real uid's account.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "kvrsysinfo/common/proc.h"

namespace {

struct dir_closer {
    void operator()(DIR* d) const { closedir(d); }
};

// The whole of a small /proc file; false when it cannot be read.
bool read_small_file(const char* path, std::string* text) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[4096];
    text->clear();
    bool ok = true;
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        text->append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return ok;
}

bool read_proc_file(process_id id, const char* file, std::string* text) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%llu/%s", static_cast<unsigned long long>(id), file);
    return read_small_file(path, text);
}

// The number after "label" at the start of a line of a "name: value" file.
bool field_value(const std::string& text, const char* label, unsigned long long* value) {
    size_t length = std::strlen(label);
    for (size_t at = 0; at < text.size();) {
        if (text.compare(at, length, label) == 0) {
            const char* p = text.c_str() + at + length;
            char* end = nullptr;
            *value = std::strtoull(p, &end, 10);
            return end != p;
        }
        size_t eol = text.find('\n', at);
        if (eol == std::string::npos) break;
        at = eol + 1;
    }
    return false;
}

int for_each_process(const std::function<bool(const std::string&, process_id)>& visit, std::string* error) {
    std::unique_ptr<DIR, dir_closer> dir(opendir("/proc"));
    if (!dir) {
        *error = "Cannot obtain system information.";
        return -1;
    }
    std::string name;
    while (dirent* entry = readdir(dir.get())) {
        const char* p = entry->d_name;
        if (*p < '0' || *p > '9') continue;
        char* end = nullptr;
        process_id id = std::strtoull(p, &end, 10);
        if (*end != '\0') continue;
        // A process that ended during the walk has no name: it is passed by.
        if (!read_proc_file(id, "comm", &name)) continue;
        if (!name.empty() && name.back() == '\n') name.pop_back();
        if (!visit(name, id)) break;
    }
    return 0;
}

int read_owner(process_id id, std::string* owner) {
    std::string status;
    unsigned long long uid = 0;
    if (!read_proc_file(id, "status", &status) || !field_value(status, "Uid:", &uid)) return -1;
    passwd entry;
    passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(static_cast<uid_t>(uid), &entry, buffer, sizeof(buffer), &found) != 0 || found == nullptr)
        return -1;
    *owner = found->pw_name;
    return 0;
}

// Fields of /proc/N/stat after the command name: minflt is field 10, majflt
// 12, utime 14 and stime 15 (counted from 1 with the pid as field 1).
bool stat_fields(process_id id, unsigned long long* minflt, unsigned long long* majflt, unsigned long long* utime,
                 unsigned long long* stime) {
    std::string stat;
    if (!read_proc_file(id, "stat", &stat)) return false;
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) return false;
    const char* p = stat.c_str() + close_paren + 1;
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

int read_attribute(process_id id, proc_attribute attribute, double* value) {
    switch (attribute) {
        case PROC_VMSIZE:
        case PROC_WKSET: {
            std::string status;
            if (!read_proc_file(id, "status", &status)) return 1;
            unsigned long long kb = 0;
            // Kernel threads have no memory lines: they use none.
            if (!field_value(status, attribute == PROC_VMSIZE ? "VmSize:" : "VmRSS:", &kb)) kb = 0;
            *value = static_cast<double>(kb);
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
            std::string io;
            // Another user's process cannot be read: skipped like one that cannot be opened.
            if (!read_proc_file(id, "io", &io)) return 1;
            const char* label = attribute == PROC_IO_READ_B    ? "rchar:"
                                : attribute == PROC_IO_READ_OP ? "syscr:"
                                : attribute == PROC_IO_WRITE_B ? "wchar:"
                                                               : "syscw:";
            unsigned long long n = 0;
            if (!field_value(io, label, &n)) return -1;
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
