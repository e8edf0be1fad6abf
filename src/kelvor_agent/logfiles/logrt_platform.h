// What the rotation tracking asks of the platform: the path separator, the
// directory listing, and how far file identifiers can be trusted and what they are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kelvor_agent/logfiles/log_position.h"
#include "kvrbase/file.h"

#ifdef _WIN32
constexpr char LOG_PATH_SEPARATOR = '\\';
#else
constexpr char LOG_PATH_SEPARATOR = '/';
#endif

// The entry names of a directory (its path ends in the separator): 0, or -1 with
// *error set.
int list_log_directory(const std::string& directory, std::vector<std::string>* names, std::string* error);

// What changes whenever an entry of a directory is added, removed or renamed.
struct log_directory_version {
    int64_t modified_sec, modified_nsec, changed_sec, changed_nsec;
    bool operator==(const log_directory_version&) const = default;
};

// The version of a directory (its path ends in the separator; Linux: its
// modification and status change times; Windows: its last write time): 0, or -1.
int directory_version(const std::string& directory, log_directory_version* version);

// FILE_ID_KIND_* of the file system holding `path`: 0, or -1 with *error set.
int get_file_id_kind(const std::string& path, int* file_id_kind, std::string* error);

// The identifiers of a file from its status where the status holds them (Linux:
// device and inode): true and entry->dev, ino_lo, ino_hi set; false otherwise.
bool identity_from_status(const kvr_stat_t& status, logfile_entry* entry);

// The identifiers (dev, ino_lo, ino_hi) of an open file: 0, or -1 with *error set.
int read_file_ids(int fd, const char* filename, int file_id_kind, logfile_entry* entry, std::string* error);

// Opens a log file read-only in binary mode without waiting on what is not a
// regular file (Linux: O_NONBLOCK; Windows: shared for reading, writing and
// deleting, so that the writer can still rename or remove it): a descriptor, or
// -1 with errno set.
int open_log_descriptor(const char* filename);

// True when the file open as `fd` has been removed (Linux: no name left) or is
// about to be (Windows: delete pending; its name stays until the last handle
// closes, so the holder must read it to its end and close it at once).
bool log_file_removed(int fd);

// The calls through which the rotation tracking lists a directory and opens its
// files: the platform's own, which a test may wrap to rotate files at the moments
// a real rotation can fall between them.
struct log_file_calls {
    int (*list_directory)(const std::string&, std::vector<std::string>*, std::string*) = list_log_directory;
    int (*directory_version)(const std::string&, log_directory_version*) = ::directory_version;
    int (*open_descriptor)(const char*) = open_log_descriptor;
};
extern log_file_calls log_calls;
