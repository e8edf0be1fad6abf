// Following a log file or a rotated set of log files across checks: the list of
// files that may hold new records, the mapping of each listed file onto the list of
// the previous check (by file identifier, size, modification time and the MD5 of the
// first bytes), and the order in which the files are handed to process_log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kelvor_agent/logfiles/log_position.h"
#include "kelvor_agent/logfiles/logfiles.h"
#include "kvrbase/file.h"
#include "kvrregexp/regexp.h"

// The most leading bytes of a file that its digest covers.
constexpr int MAX_LEN_MD5 = 512;

// How far file identifiers can be trusted: not at all, volume serial and 64-bit
// index (NTFS; on Linux device and inode where the file system keeps them), or
// volume serial and 128-bit identifier (ReFS).
constexpr int FILE_ID_KIND_IGNORE = 0;
constexpr int FILE_ID_KIND_64 = 1;
constexpr int FILE_ID_KIND_128 = 2;

// Divides a logrt path into an existing directory (with its trailing separator) and
// the file-name pattern after it: 0, or -1 with *error set.
int split_filename(const char* path, std::string* directory, std::string* format, std::string* error);

// Inserts a file in mtime order, equal mtimes by name descending; a name already
// listed is not added again.
void add_logfile(std::vector<logfile_entry>& list, const char* filename, const kvr_stat_t& status);

// The files to deal with now: for log (is_logrt 0) the one file, for logrt the
// regular files of the directory whose name matches the pattern and whose mtime is
// not older than `mtime`, each with its digest and identifiers. 0, or -1 with *error
// set and the list empty.
int build_file_list(int is_logrt, const char* filename, int mtime, std::vector<logfile_entry>* list,
                    int* file_id_kind, std::string* error);

// True when the open file `fd` has the entry's identifiers (of FILE_ID_KIND_*
// file_id_kind); false when it has others, as a file that a rotation put under
// the entry's name after it was listed has, or when they cannot be read.
bool is_open_file_of(int fd, const logfile_entry& entry, int file_id_kind);

// 1 same file, 0 another file, 2 undecided (wait for the next check), -1 error.
int is_same_file(const logfile_entry& old_entry, const logfile_entry& new_entry, int file_id_kind,
                 std::string* error);

// The old × new mapping: for each old entry the new entries (ascending) that are
// the same file. Kept by row, so that a list of many files costs what its pairs
// of the same identifier cost, not old × new.
struct file_mapping {
    int m = 0, n = 0;
    std::vector<std::vector<int>> rows;

    // The first new entry that old entry i maps to, or -1.
    int first(size_t i) const { return rows[i].empty() ? -1 : rows[i].front(); }
    // 1 for every new entry that some old entry maps to.
    std::vector<char> taken_columns() const;
};

// Fills the mapping: 0, or -1 (an error with *error set, or an undecided pair,
// which marks the old entry for a recheck). With trusted identifiers only pairs
// of the same identifier are compared.
int setup_old2new(file_mapping* mapping, std::vector<logfile_entry>& old_list,
                  const std::vector<logfile_entry>& new_list, int file_id_kind, std::string* error);
// Makes an ambiguous mapping one-to-one.
void resolve_old2new(file_mapping& mapping);
// The same on an m × n matrix of '1' (same file) and '0'.
void resolve_old2new(std::vector<char>& matrix, int m, int n);
// The first new entry that old entry `row` of such a matrix maps to, or -1.
int old_to_new_index(const std::vector<char>& matrix, int row, int n);

// One check of a log (is_logrt 0) or logrt (1) item. A failure adds one
// to position.error_count and leaves its message in *error. The list of the
// previous check is replaced by the new one unless the new one could not be built
// or mapped or is empty. Reading stops when a budget runs out or the sink refuses
// a value.
void process_logrt(int is_logrt, const char* filename, log_position& position, log_reading& reading,
                   std::string* error);
