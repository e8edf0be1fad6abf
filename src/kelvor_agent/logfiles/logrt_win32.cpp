// Windows side of the rotation tracking: the directory listing through the UTF-16
// interface, the file system name of the volume, and the volume serial with the
// file index (NTFS) or the 128-bit file identifier (ReFS).
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstring>

#include "kelvor_agent/logfiles/logrt.h"
#include "kelvor_agent/logfiles/logrt_platform.h"
#include "kvrbase/str.h"
#include "kvrbase/wide.h"
#include "kvrlog/log.h"
#include "threads/optional_functions.h"

namespace {

// FILE_ID_INFO and its class number (Windows Server 2012 and later), declared
// here since the headers offer them only to programs built for those versions.
struct file_id_info {
    ULONGLONG VolumeSerialNumber;
    unsigned char Identifier[16];
};
constexpr auto FILE_ID_INFO_CLASS = static_cast<FILE_INFO_BY_HANDLE_CLASS>(18);

// The errno that the C run time gives for the failures of opening a file.
int open_failure_errno(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_NETPATH:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return EACCES;
        case ERROR_TOO_MANY_OPEN_FILES:
            return EMFILE;
        default:
            return EINVAL;
    }
}

}  // namespace

int list_log_directory(const std::string& directory, std::vector<std::string>* names, std::string* error) {
    std::wstring pattern = utf8_to_wide(directory + "*");
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(pattern.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
        *error = format_string("Cannot open directory \"%s\" for reading: %s", directory.c_str(),
                               system_error_text(GetLastError()));
        return -1;
    }
    do {
        names->push_back(wide_to_utf8(data.cFileName));
    } while (FindNextFileW(find, &data) != 0);
    if (FindClose(find) == 0) {
        *error = format_string("Cannot close directory \"%s\": %s", directory.c_str(),
                               system_error_text(GetLastError()));
        return -1;
    }
    return 0;
}

int directory_version(const std::string& directory, log_directory_version* version) {
    std::wstring path = utf8_to_wide(directory);
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) == 0) return -1;
    *version = {static_cast<int64_t>(data.ftLastWriteTime.dwHighDateTime),
                static_cast<int64_t>(data.ftLastWriteTime.dwLowDateTime), 0, 0};
    return 0;
}

int get_file_id_kind(const std::string& path, int* file_id_kind, std::string* error) {
    std::wstring wpath = utf8_to_wide(path);
    wchar_t mount_point[MAX_PATH + 1];
    if (GetVolumePathNameW(wpath.c_str(), mount_point, MAX_PATH + 1) == 0) {
        *error = format_string("Cannot obtain volume mount point for file \"%s\": %s", path.c_str(),
                               system_error_text(GetLastError()));
        return -1;
    }
    wchar_t fs_name[MAX_PATH + 1];
    if (GetVolumeInformationW(mount_point, nullptr, 0, nullptr, nullptr, nullptr, fs_name, MAX_PATH + 1) == 0) {
        *error = format_string("Cannot obtain volume information for directory \"%s\": %s",
                               wide_to_utf8(mount_point).c_str(), system_error_text(GetLastError()));
        return -1;
    }
    std::string name = wide_to_utf8(fs_name);
    log_write(LOG_LEVEL_DEBUG, "log files reside on '%s' file system", name.c_str());
    *file_id_kind = name == "NTFS" ? FILE_ID_KIND_64 : name == "ReFS" ? FILE_ID_KIND_128 : FILE_ID_KIND_IGNORE;
    return 0;
}

// The status carries no file index here; only an open handle gives it.
bool identity_from_status(const kvr_stat_t&, logfile_entry*) { return false; }

int read_file_ids(int fd, const char* filename, int file_id_kind, logfile_entry* entry, std::string* error) {
    intptr_t os_handle = _get_osfhandle(fd);
    if (os_handle == -1) {
        *error = format_string("Cannot obtain handle from descriptor of file \"%s\": %s", filename,
                               errno_text(errno));
        return -1;
    }
    HANDLE handle = reinterpret_cast<HANDLE>(os_handle);
    if (file_id_kind == FILE_ID_KIND_128) {
        auto get_ex = optional_system_functions().get_file_information_by_handle_ex;
        if (get_ex == nullptr) return 0;  // the identifiers stay as they are
        file_id_info info;
        if (get_ex(handle, FILE_ID_INFO_CLASS, &info, sizeof info) == 0) {
            *error = format_string("Cannot obtain extended information for file \"%s\": %s", filename,
                                   system_error_text(GetLastError()));
            return -1;
        }
        entry->dev = info.VolumeSerialNumber;
        std::memcpy(&entry->ino_lo, info.Identifier, 8);
        std::memcpy(&entry->ino_hi, info.Identifier + 8, 8);
        return 0;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(handle, &info) == 0) {
        *error = format_string("Cannot obtain information for file \"%s\": %s", filename,
                               system_error_text(GetLastError()));
        return -1;
    }
    entry->dev = info.dwVolumeSerialNumber;
    entry->ino_lo = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    entry->ino_hi = 0;
    return 0;
}

int open_log_descriptor(const char* filename) {
    std::wstring wpath = utf8_to_wide(filename);
    HANDLE handle = CreateFileW(wpath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = open_failure_errno(GetLastError());
        return -1;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
    if (fd == -1) {
        CloseHandle(handle);
        errno = EMFILE;
    }
    return fd;
}

bool log_file_removed(int fd) {
    intptr_t os_handle = _get_osfhandle(fd);
    auto get_ex = optional_system_functions().get_file_information_by_handle_ex;
    if (os_handle == -1 || get_ex == nullptr) return false;
    FILE_STANDARD_INFO info;
    if (get_ex(reinterpret_cast<HANDLE>(os_handle), FileStandardInfo, &info, sizeof info) == 0) return false;
    return info.DeletePending != FALSE || info.NumberOfLinks == 0;
}
