// Linux side of the rotation tracking: the directory listing, and device and inode
// numbers as file identifiers where the file system keeps them with a file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cerrno>

#include "kelvor_agent/logfiles/logrt.h"
#include "kelvor_agent/logfiles/logrt_platform.h"
#include "kvrbase/str.h"
#include "kvrcommon/encoding.h"
#include "kvrlog/log.h"

namespace {

struct file_system_kind {
    unsigned long magic;
    const char* name;
    int file_id_kind;
};

// File systems whose inode numbers stay with a file for its life (a rename keeps
// it, a copy gets another); anything else (network, FUSE, overlay, FAT) is judged
// by size, time and content only.
constexpr file_system_kind file_systems[] = {
    {0xEF53, "ext2/ext3/ext4", FILE_ID_KIND_64}, {0x58465342, "xfs", FILE_ID_KIND_64},
    {0x9123683E, "btrfs", FILE_ID_KIND_64},      {0x01021994, "tmpfs", FILE_ID_KIND_64},
    {0x52654973, "reiserfs", FILE_ID_KIND_64},   {0x3153464A, "jfs", FILE_ID_KIND_64},
    {0xF2F52010, "f2fs", FILE_ID_KIND_64},       {0x2FC12FC1, "zfs", FILE_ID_KIND_64},
    {0xCA451A4E, "bcachefs", FILE_ID_KIND_64},   {0x794C7630, "overlay", FILE_ID_KIND_IGNORE},
    {0x6969, "nfs", FILE_ID_KIND_IGNORE},        {0xFF534D42, "cifs", FILE_ID_KIND_IGNORE},
    {0x65735546, "fuse", FILE_ID_KIND_IGNORE},   {0x4D44, "vfat", FILE_ID_KIND_IGNORE},
};

}  // namespace

int list_log_directory(const std::string& directory, std::vector<std::string>* names, std::string* error) {
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) {
        *error = format_string("Cannot open directory \"%s\" for reading: %s", directory.c_str(), errno_text(errno));
        return -1;
    }
    errno = 0;
    while (const dirent* entry = readdir(dir)) names->emplace_back(entry->d_name);
    if (closedir(dir) != 0) {
        *error = format_string("Cannot close directory \"%s\": %s", directory.c_str(), errno_text(errno));
        return -1;
    }
    return 0;
}

int directory_version(const std::string& directory, log_directory_version* version) {
    struct stat status;
    if (stat(directory.c_str(), &status) != 0) return -1;
    *version = {status.st_mtim.tv_sec, status.st_mtim.tv_nsec, status.st_ctim.tv_sec, status.st_ctim.tv_nsec};
    return 0;
}

int get_file_id_kind(const std::string& path, int* file_id_kind, std::string* error) {
    struct statfs info;
    if (statfs(path.c_str(), &info) != 0) {
        *error = format_string("Cannot obtain volume information for directory \"%s\": %s", path.c_str(),
                               errno_text(errno));
        return -1;
    }
    const char* name = "unknown";
    *file_id_kind = FILE_ID_KIND_IGNORE;
    for (const file_system_kind& fs : file_systems) {
        if (static_cast<unsigned long>(info.f_type) == fs.magic) {
            name = fs.name;
            *file_id_kind = fs.file_id_kind;
            break;
        }
    }
    log_write(LOG_LEVEL_DEBUG, "log files reside on '%s' file system", name);
    return 0;
}

bool identity_from_status(const kvr_stat_t& status, logfile_entry* entry) {
    entry->dev = static_cast<uint64_t>(status.st_dev);
    entry->ino_lo = static_cast<uint64_t>(status.st_ino);
    entry->ino_hi = 0;
    return true;
}

int read_file_ids(int fd, const char* filename, int, logfile_entry* entry, std::string* error) {
    struct stat status;
    if (fstat(fd, &status) != 0) {
        *error = format_string("Cannot obtain information for file \"%s\": %s", filename, errno_text(errno));
        return -1;
    }
    entry->dev = static_cast<uint64_t>(status.st_dev);
    entry->ino_lo = static_cast<uint64_t>(status.st_ino);
    entry->ino_hi = 0;
    return 0;
}

int open_log_descriptor(const char* filename) { return open_utf8_path(filename, O_RDONLY | O_NONBLOCK); }

bool log_file_removed(int fd) {
    struct stat status;
    return fstat(fd, &status) == 0 && status.st_nlink == 0;
}
