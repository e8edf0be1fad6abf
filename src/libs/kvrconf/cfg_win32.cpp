// The configuration parser's view of a Windows file system: files read in text
// mode through their UTF-16 names, status, and FindFirstFileW listings.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "kvrbase/file.h"
#include "kvrbase/wide.h"
#include "kvrconf/cfg_parts.h"
#include "kvrlog/log.h"

namespace {

struct file_closer {
    void operator()(FILE* file) const { fclose(file); }
};

struct find_closer {
    void operator()(HANDLE handle) const { FindClose(handle); }
};
using find_handle = std::unique_ptr<std::remove_pointer_t<HANDLE>, find_closer>;

class win32_file_system final : public cfg_file_system {
public:
    cfg_path_style style() const override { return cfg_path_style::windows; }

    int read_file(const std::string& path, std::string* contents, std::string* reason) const override {
        // Not inheritable: a command started later must not hold the file.
        int fd = _wopen(utf8_to_wide(path).c_str(), _O_RDONLY | _O_TEXT | _O_NOINHERIT);
        if (fd < 0) {
            *reason = errno_text(errno);
            return -1;
        }
        std::unique_ptr<FILE, file_closer> file(_fdopen(fd, "rt"));
        if (!file) {
            *reason = errno_text(errno);
            _close(fd);
            return -1;
        }
        contents->clear();
        char buffer[8192];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), file.get())) > 0) contents->append(buffer, n);
        if (ferror(file.get())) {
            *reason = errno_text(errno);
            return -1;
        }
        return 0;
    }

    int path_status(const std::string& path, bool* is_directory, std::string* reason) const override {
        kvr_stat_t status;
        if (stat_utf8(path.c_str(), &status) != 0) {
            *reason = errno_text(errno);
            return -1;
        }
        *is_directory = (status.st_mode & _S_IFDIR) != 0;
        return 0;
    }

    int list_files(const std::string& path, std::vector<std::string>* names, std::string* reason) const override {
        names->clear();
        WIN32_FIND_DATAW data;
        std::string wildcard = path + (!path.empty() && path.back() == '\\' ? "*" : "\\*");
        HANDLE first = FindFirstFileW(utf8_to_wide(wildcard).c_str(), &data);
        if (first == INVALID_HANDLE_VALUE) {
            DWORD error = GetLastError();
            // A drive's root has no "." entry, so an empty root finds nothing.
            if (error == ERROR_FILE_NOT_FOUND) return 0;
            *reason = system_error_text(error);
            return -1;
        }
        find_handle handle(first);
        do {
            if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
            names->push_back(wide_to_utf8(data.cFileName));
        } while (FindNextFileW(handle.get(), &data));
        return 0;
    }
};

}  // namespace

const cfg_file_system& native_cfg_file_system() {
    static const win32_file_system files;
    return files;
}
