// The configuration parser's view of a POSIX file system: whole-file reads,
// file status and directory listing, with "/" as the separator.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "kvrbase/file.h"
#include "kvrbase/unique_handle.h"
#include "kvrconf/cfg_parts.h"
#include "kvrlog/log.h"

namespace {

struct directory_closer {
    void operator()(DIR* directory) const { closedir(directory); }
};

class posix_file_system final : public cfg_file_system {
public:
    cfg_path_style style() const override { return cfg_path_style::posix; }

    int read_file(const std::string& path, std::string* contents, std::string* reason) const override {
        unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) {
            *reason = errno_text(errno);
            return -1;
        }
        contents->clear();
        char buffer[8192];
        for (;;) {
            ssize_t n = read(fd.get(), buffer, sizeof(buffer));
            if (n == 0) break;
            if (n < 0) {
                if (errno == EINTR) continue;
                // A directory opens but cannot be read: it is not a file to parse.
                *reason = errno_text(errno);
                return -1;
            }
            contents->append(buffer, static_cast<size_t>(n));
        }
        return 0;
    }

    int path_status(const std::string& path, bool* is_directory, std::string* reason) const override {
        kvr_stat_t status;
        if (stat_utf8(path.c_str(), &status) != 0) {
            *reason = errno_text(errno);
            return -1;
        }
        *is_directory = S_ISDIR(status.st_mode);
        return 0;
    }

    int list_files(const std::string& path, std::vector<std::string>* names, std::string* reason) const override {
        std::unique_ptr<DIR, directory_closer> directory(opendir(path.c_str()));
        if (!directory) {
            *reason = errno_text(errno);
            return -1;
        }
        names->clear();
        while (const dirent* entry = readdir(directory.get())) {
            std::string name = entry->d_name;
            if (entry->d_type == DT_DIR) continue;
            if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
                // Follow links as Windows reports a link to a directory as one.
                struct stat status;
                std::string full = path + (path.back() == '/' ? "" : "/") + name;
                if (stat(full.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) continue;
            }
            names->push_back(std::move(name));
        }
        return 0;
    }
};

}  // namespace

const cfg_file_system& native_cfg_file_system() {
    static const posix_file_system files;
    return files;
}
