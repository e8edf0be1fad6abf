// The rotation tracking of the log items: which files to read on this check, which
// file of the previous check each of them is, and where reading continues.
#include "kelvor_agent/logfiles/logrt.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <memory>

#include "kelvor_agent/logfiles/logrt_platform.h"
#include "kvrcommon/common.h"
#include "kvrcommon/encoding.h"
#include "kvrcommon/md5.h"
#include "kvrcommon/str.h"
#include "kvrlog/log.h"

namespace {

constexpr size_t MAX_DIRECTORY_LENGTH = 260;
constexpr size_t MAX_REGERROR_LENGTH = 2048;

bool is_directory(const std::string& path) {
    kvr_stat_t status;
    return stat_utf8(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Closes the descriptor when the caller has not closed it (on an early return).
struct open_file {
    int fd = -1;
    ~open_file() {
        if (fd != -1) file_close(fd);
    }
    int close() {
        int rc = file_close(fd);
        fd = -1;
        return rc;
    }
};

// MD5 of the first `length` bytes of an open file.
int file_start_md5(int fd, const char* filename, int length, unsigned char digest[16], std::string* error) {
    if (length > MAX_LEN_MD5) {
        *error = format_string("Length %d exceeds maximum MD5 fragment length of %d.", length, MAX_LEN_MD5);
        return -1;
    }
    if (file_seek(fd, 0, SEEK_SET) == -1) {
        *error = format_string("Cannot set position to 0 for file \"%s\": %s", filename, errno_text(errno));
        return -1;
    }
    unsigned char buffer[MAX_LEN_MD5];
    int64_t got = 0;
    while (got < length) {
        int64_t n = file_read(fd, buffer + got, static_cast<size_t>(length - got));
        if (n == -1) {
            *error = format_string("Cannot read %d bytes from file \"%s\": %s", length, filename, errno_text(errno));
            return -1;
        }
        if (n == 0) {
            *error = format_string("Cannot read %d bytes from file \"%s\". Read %d bytes only.", length, filename,
                                   static_cast<int>(got));
            return -1;
        }
        got += n;
    }
    md5_state md5;
    md5_init(&md5);
    md5_append(&md5, buffer, static_cast<size_t>(length));
    md5_finish(&md5, digest);
    return 0;
}

void dump_file_list(const std::vector<logfile_entry>& list) {
    if (list.empty()) {
        log_write(LOG_LEVEL_DEBUG, "   file list empty");
        return;
    }
    for (size_t i = 0; i < list.size(); ++i) {
        const logfile_entry& e = list[i];
        const unsigned char* d = e.md5buf;
        log_write(LOG_LEVEL_DEBUG,
                  "   nr:%d filename:'%s' mtime:%d size:%" PRIu64 " processed_size:%" PRIu64
                  " seq:%d incomplete:%d dev:%" PRIu64 " ino_hi:%" PRIu64 " ino_lo:%" PRIu64
                  " md5size:%d md5buf:%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x",
                  static_cast<int>(i), e.filename.c_str(), e.mtime, e.size, e.processed_size, e.seq, e.incomplete,
                  e.dev, e.ino_hi, e.ino_lo, e.md5size, d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9],
                  d[10], d[11], d[12], d[13], d[14], d[15]);
    }
}

// Passes values on to the caller's sink and remembers a refusal, so that no later
// file is read while the buffer cannot take this one's records.
struct refusal_watch {
    const log_value_sink* inner;
    bool refused = false;

    static int send(void* context, const char* server, unsigned short port, const char* host, const char* key,
                    const char* value, unsigned char state, const uint64_t* lastlogsize, const int* mtime,
                    const unsigned long* timestamp, const char* source, const unsigned short* severity,
                    const unsigned long* logeventid, unsigned char persistent) {
        auto* self = static_cast<refusal_watch*>(context);
        int rc = self->inner->send(self->inner->context, server, port, host, key, value, state, lastlogsize, mtime,
                                   timestamp, source, severity, logeventid, persistent);
        if (rc != 0) self->refused = true;
        return rc;
    }
};

// 1 when the first old_entry.md5size bytes of the new file have the old
// entry's digest, 0 when not, -1 when the file cannot be read.
int starts_with_old_digest(const logfile_entry& old_entry, const logfile_entry& new_entry, std::string* error) {
    open_file file;
    file.fd = open_utf8_path(new_entry.filename.c_str(), O_RDONLY);
    if (file.fd == -1) {
        *error = format_string("Cannot open file \"%s\": %s", new_entry.filename.c_str(), errno_text(errno));
        return -1;
    }
    unsigned char digest[16];
    if (file_start_md5(file.fd, new_entry.filename.c_str(), old_entry.md5size, digest, error) != 0) return -1;
    if (file.close() != 0) {
        *error = format_string("Cannot close file \"%s\": %s", new_entry.filename.c_str(), errno_text(errno));
        return -1;
    }
    return std::memcmp(old_entry.md5buf, digest, sizeof digest) == 0 ? 1 : 0;
}

// 1 when the new file starts with the bytes that the old entry's digest covers and
// is not shorter: a copy of the old file (or the old file itself), whatever its
// identifier and modification time say. 0 when not, -1 on a read error.
int is_copy_of(const logfile_entry& old_entry, const logfile_entry& new_entry, std::string* error) {
    if (old_entry.md5size <= 0 || new_entry.md5size < old_entry.md5size || new_entry.size < old_entry.size) return 0;
    if (old_entry.md5size == new_entry.md5size)
        return std::memcmp(old_entry.md5buf, new_entry.md5buf, sizeof old_entry.md5buf) == 0 ? 1 : 0;
    return starts_with_old_digest(old_entry, new_entry, error);
}

// With file identifiers, a copy made by copy-and-truncate rotation has an identifier
// of its own and maps to nothing, so that reading would start over at the first
// listed file and send everything it holds a second time. An old entry that was
// read and maps to nothing is therefore mapped to the first new entry of another
// identifier that nobody maps to and that is a copy of it by content.
int map_copies(std::vector<char>& matrix, const std::vector<logfile_entry>& old_list,
               const std::vector<logfile_entry>& new_list, std::string* error) {
    int m = static_cast<int>(old_list.size()), n = static_cast<int>(new_list.size());
    auto at = [&](int i, int j) -> char& { return matrix[static_cast<size_t>(i) * static_cast<size_t>(n) + j]; };
    std::vector<char> taken(static_cast<size_t>(n), 0);
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j)
            if (at(i, j) == '1') taken[static_cast<size_t>(j)] = 1;
    for (int i = 0; i < m; ++i) {
        if (old_list[static_cast<size_t>(i)].processed_size == 0 || old_to_new_index(matrix, i, n) != -1) continue;
        for (int j = 0; j < n; ++j) {
            const logfile_entry& o = old_list[static_cast<size_t>(i)];
            const logfile_entry& e = new_list[static_cast<size_t>(j)];
            // The same identifier is the same file, judged by the rules above alone.
            if (taken[static_cast<size_t>(j)] || (o.dev == e.dev && o.ino_lo == e.ino_lo && o.ino_hi == e.ino_hi))
                continue;
            int rc = is_copy_of(old_list[static_cast<size_t>(i)], new_list[static_cast<size_t>(j)], error);
            if (rc == -1) return FAIL;
            if (rc == 1) {
                log_write(LOG_LEVEL_DEBUG, "log file \"%s\" is a copy of \"%s\"",
                          new_list[static_cast<size_t>(j)].filename.c_str(),
                          old_list[static_cast<size_t>(i)].filename.c_str());
                at(i, j) = '1';
                taken[static_cast<size_t>(j)] = 1;
                break;
            }
        }
    }
    return SUCCEED;
}

// True when the first `length` bytes of both files are the same; a file that
// cannot be read, or is shorter, makes it false.
bool same_leading_bytes(const std::string& a, const std::string& b, uint64_t length) {
    open_file fa, fb;
    fa.fd = open_utf8_path(a.c_str(), O_RDONLY);
    fb.fd = open_utf8_path(b.c_str(), O_RDONLY);
    if (fa.fd == -1 || fb.fd == -1) return false;
    constexpr size_t chunk = 64 * 1024;
    std::unique_ptr<char[]> ba(new char[chunk]), bb(new char[chunk]);
    auto fill = [](int fd, char* buffer, size_t want) {
        size_t got = 0;
        while (got < want) {
            int64_t n = file_read(fd, buffer + got, want - got);
            if (n <= 0) return false;
            got += static_cast<size_t>(n);
        }
        return true;
    };
    while (length > 0) {
        size_t want = length < chunk ? static_cast<size_t>(length) : chunk;
        if (!fill(fa.fd, ba.get(), want) || !fill(fb.fd, bb.get(), want)) return false;
        if (std::memcmp(ba.get(), bb.get(), want) != 0) return false;
        length -= want;
    }
    return true;
}

// A copy-and-truncate rotation listed between its copy and its truncation: the
// copy has an identifier of its own and nothing maps to it, while the original
// still maps to itself and is read on from where it was. All that the copy
// holds, the original still holds at the same offsets, so the copy counts as
// read; reading it too would send those records twice. The whole copy is
// compared with the original, not only its first bytes.
void mark_copies_of_open_files(const std::vector<char>& matrix, const std::vector<logfile_entry>& old_list,
                               std::vector<logfile_entry>& new_list, int* seq) {
    int m = static_cast<int>(old_list.size()), n = static_cast<int>(new_list.size());
    auto at = [&](int i, int j) { return matrix[static_cast<size_t>(i) * static_cast<size_t>(n) + j]; };
    for (int j = 0; j < n; ++j) {
        logfile_entry& copy = new_list[static_cast<size_t>(j)];
        bool mapped = false;
        for (int i = 0; i < m && !mapped; ++i) mapped = at(i, j) == '1';
        if (mapped || copy.size == 0 || copy.md5size <= 0) continue;
        for (int i = 0; i < m; ++i) {
            if (old_list[static_cast<size_t>(i)].processed_size == 0) continue;
            int k = old_to_new_index(matrix, i, n);
            if (k == -1 || k == j) continue;
            const logfile_entry& original = new_list[static_cast<size_t>(k)];
            if (original.size < copy.size || original.md5size < copy.md5size) continue;
            if (original.md5size == copy.md5size && std::memcmp(original.md5buf, copy.md5buf, sizeof copy.md5buf) != 0)
                continue;
            if (!same_leading_bytes(copy.filename, original.filename, copy.size)) continue;
            log_write(LOG_LEVEL_DEBUG, "log file \"%s\" is a copy of \"%s\", which is still read",
                      copy.filename.c_str(), original.filename.c_str());
            // Read first of all in this check, so that the file read last, where
            // the next check starts, is never the copy.
            for (logfile_entry& e : new_list)
                if (e.seq != 0) ++e.seq;
            copy.processed_size = copy.size;
            copy.seq = 1;
            ++*seq;
            break;
        }
    }
}

}  // namespace

int split_filename(const char* path, std::string* directory, std::string* format, std::string* error) {
    const char* const function = "split_filename";
    log_write(LOG_LEVEL_DEBUG, "In %s() filename:'%s'", function, path != nullptr ? path : "");
    int ret = FAIL;
    if (path == nullptr || *path == '\0') {
        *error = "Cannot split empty path.";
    } else {
        std::string text(path);
        size_t pos = text.rfind(LOG_PATH_SEPARATOR);
        bool failed = false;
        while (pos != std::string::npos) {
            log_write(LOG_LEVEL_DEBUG, "%s() %s", function, path);
            log_write(LOG_LEVEL_DEBUG, "%s() %*s", function, static_cast<int>(pos + 1), "^");
            if (pos + 1 == text.size()) {
                *error = format_string("Cannot split path by \"%c\".", LOG_PATH_SEPARATOR);
                failed = true;
                break;
            }
            std::string dir = text.substr(0, pos + 1);
            if (dir.size() >= MAX_DIRECTORY_LENGTH) {
                *error = "Directory path is too long.";
                failed = true;
                break;
            }
            if (is_directory(dir) || (dir.size() > 1 && is_directory(dir.substr(0, dir.size() - 1)))) {
                *directory = dir;
                *format = text.substr(pos + 1);
                ret = SUCCEED;
                break;
            }
            log_write(LOG_LEVEL_DEBUG, "cannot find directory '%s'", dir.c_str());
            pos = pos == 0 ? std::string::npos : text.rfind(LOG_PATH_SEPARATOR, pos - 1);
        }
        if (ret != SUCCEED && !failed) *error = "Non-existing disk or directory.";
    }
    log_write(LOG_LEVEL_DEBUG, "End of %s():%s directory:'%s' format:'%s'", function, result_code_name(ret),
              ret == SUCCEED ? directory->c_str() : "", ret == SUCCEED ? format->c_str() : "");
    return ret;
}

void add_logfile(std::vector<logfile_entry>& list, const char* filename, const kvr_stat_t& status) {
    int mtime = static_cast<int>(status.st_mtime);
    uint64_t size = static_cast<uint64_t>(status.st_size);
    log_write(LOG_LEVEL_DEBUG, "In %s() filename:'%s' mtime:%d size:%" PRIu64, "add_logfile", filename, mtime, size);
    if (list.size() == list.capacity()) {
        list.reserve(list.capacity() + 64);
        log_write(LOG_LEVEL_DEBUG, "%s() logfiles:%p logfiles_alloc:%d", "add_logfile",
                  static_cast<void*>(list.data()), static_cast<int>(list.capacity()));
    }
    size_t i = 0;
    for (; i < list.size(); ++i) {
        if (list[i].mtime < mtime) continue;
        if (list[i].mtime > mtime) break;
        int cmp = std::strcmp(list[i].filename.c_str(), filename);
        if (cmp > 0) continue;
        if (cmp < 0) break;
        log_write(LOG_LEVEL_WARNING, "%s() file '%s' already added", "add_logfile", filename);
        return;
    }
    logfile_entry entry;
    entry.filename = filename;
    entry.mtime = mtime;
    entry.size = size;
    entry.md5size = -1;
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(i), std::move(entry));
}

int build_file_list(int is_logrt, const char* filename, int mtime, std::vector<logfile_entry>* list,
                    int* file_id_kind, std::string* error) {
    list->clear();
    if (is_logrt == 0) {
        kvr_stat_t status;
        if (stat_utf8(filename, &status) != 0) {
            *error = format_string("Cannot obtain information for file \"%s\": %s", filename, errno_text(errno));
            return FAIL;
        }
        if (!S_ISREG(status.st_mode)) {
            *error = format_string("\"%s\" is not a regular file.", filename);
            return FAIL;
        }
        add_logfile(*list, filename, status);
        if (get_file_id_kind(filename, file_id_kind, error) != 0) {
            list->clear();
            return FAIL;
        }
    } else {
        std::string directory, format;
        if (split_filename(filename, &directory, &format, error) != 0) return FAIL;
        kvr_regex_t re;
        int rc = kvr_regcomp(&re, format.c_str(), REG_EXTENDED | REG_NEWLINE | REG_NOSUB);
        if (rc != 0) {
            std::string text = kvr_regerror(rc, &re);
            if (text.size() > MAX_REGERROR_LENGTH - 1) text.resize(MAX_REGERROR_LENGTH - 1);
            *error = format_string("Cannot compile a regular expression describing filename pattern: %s",
                                   text.c_str());
            return FAIL;
        }
        std::vector<std::string> names;
        if (list_log_directory(directory, &names, error) != 0) {
            kvr_regfree(&re);
            return FAIL;
        }
        if (get_file_id_kind(directory, file_id_kind, error) != 0) {
            kvr_regfree(&re);
            return FAIL;
        }
        for (const std::string& name : names) {
            std::string path = directory + name;
            kvr_stat_t status;
            if (stat_utf8(path.c_str(), &status) != 0) {
                log_write(LOG_LEVEL_DEBUG, "cannot process entry '%s': %s", path.c_str(), errno_text(errno));
                continue;
            }
            if (!S_ISREG(status.st_mode) || static_cast<int>(status.st_mtime) < mtime) continue;
            if (kvr_regexec(&re, name.c_str(), 0, nullptr, 0) != 0) continue;
            add_logfile(*list, path.c_str(), status);
        }
        kvr_regfree(&re);
        if (list->empty()) {
            log_write(LOG_LEVEL_WARNING,
                      "there are no files matching \"%s\" in \"%s\" or insufficient access rights", format.c_str(),
                      directory.c_str());
            return SUCCEED;
        }
    }
    for (logfile_entry& entry : *list) {
        open_file file;
        file.fd = open_utf8_path(entry.filename.c_str(), O_RDONLY);
        if (file.fd == -1) {
            *error = format_string("Cannot open file \"%s\": %s", entry.filename.c_str(), errno_text(errno));
            list->clear();
            return FAIL;
        }
        int md5size = entry.size > static_cast<uint64_t>(MAX_LEN_MD5) ? MAX_LEN_MD5 : static_cast<int>(entry.size);
        if (file_start_md5(file.fd, entry.filename.c_str(), md5size, entry.md5buf, error) != 0 ||
            read_file_ids(file.fd, entry.filename.c_str(), *file_id_kind, &entry, error) != 0) {
            list->clear();
            return FAIL;
        }
        entry.md5size = md5size;
        if (file.close() != 0) {
            *error = format_string("Cannot close file \"%s\": %s", entry.filename.c_str(), errno_text(errno));
            list->clear();
            return FAIL;
        }
    }
    return SUCCEED;
}

int is_same_file(const logfile_entry& old_entry, const logfile_entry& new_entry, int file_id_kind,
                 std::string* error) {
    if ((file_id_kind == FILE_ID_KIND_64 || file_id_kind == FILE_ID_KIND_128) &&
        (old_entry.ino_lo != new_entry.ino_lo || old_entry.dev != new_entry.dev))
        return 0;
    if (file_id_kind == FILE_ID_KIND_128 && old_entry.ino_hi != new_entry.ino_hi) return 0;
    if (old_entry.mtime > new_entry.mtime) return 0;
    if (old_entry.size > new_entry.size) return 0;
    if (old_entry.size == new_entry.size && old_entry.mtime < new_entry.mtime) {
        if (old_entry.recheck == 0) {
            log_write(LOG_LEVEL_WARNING,
                      "the modification time of log file \"%s\" has been updated without changing its size, try "
                      "checking again later",
                      old_entry.filename.c_str());
            return 2;
        }
        log_write(LOG_LEVEL_WARNING,
                  "after changing modification time the size of log file \"%s\" still has not been updated, "
                  "consider it to be a new file",
                  old_entry.filename.c_str());
        return 0;
    }
    if (old_entry.md5size == -1 || new_entry.md5size == -1 || old_entry.md5size > new_entry.md5size) return 0;
    if (old_entry.md5size == new_entry.md5size)
        return std::memcmp(old_entry.md5buf, new_entry.md5buf, sizeof old_entry.md5buf) == 0 ? 1 : 0;
    if (old_entry.md5size == 0) return 1;

    return starts_with_old_digest(old_entry, new_entry, error);
}

int setup_old2new(std::vector<char>* matrix, std::vector<logfile_entry>& old_list,
                  const std::vector<logfile_entry>& new_list, int file_id_kind, std::string* error) {
    size_t m = old_list.size(), n = new_list.size();
    matrix->assign(m * n, '0');
    bool debug = log_level_enabled(LOG_LEVEL_DEBUG);
    for (size_t i = 0; i < m; ++i) {
        for (size_t j = 0; j < n; ++j) {
            char& cell = (*matrix)[i * n + j];
            switch (is_same_file(old_list[i], new_list[j], file_id_kind, error)) {
                case -1:
                    return FAIL;
                case 0:
                    cell = '0';
                    break;
                case 1:
                    if (old_list[i].recheck == 1) {
                        log_write(LOG_LEVEL_DEBUG,
                                  "the size of log file \"%s\" has been updated since modification time change, "
                                  "consider it to be the same file",
                                  old_list[i].filename.c_str());
                        old_list[i].recheck = 0;
                    }
                    cell = '1';
                    break;
                default:  // undecided: wait for the next check
                    old_list[i].recheck = 1;
                    return FAIL;
            }
            if (debug)
                log_write(LOG_LEVEL_DEBUG, "setup_old2new: is_same_file(%s, %s) = %c", old_list[i].filename.c_str(),
                          new_list[j].filename.c_str(), cell);
        }
    }
    return SUCCEED;
}

void resolve_old2new(std::vector<char>& matrix, int m, int n) {
    auto at = [&](int i, int j) -> char& { return matrix[static_cast<size_t>(i) * static_cast<size_t>(n) + j]; };
    std::vector<int> row_ones(static_cast<size_t>(m), 0), col_ones(static_cast<size_t>(n), 0);
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j)
            if (at(i, j) == '1') {
                ++row_ones[static_cast<size_t>(i)];
                ++col_ones[static_cast<size_t>(j)];
            }
    bool ambiguous = false;
    for (int c : row_ones) ambiguous = ambiguous || c > 1;
    for (int c : col_ones) ambiguous = ambiguous || c > 1;
    if (!ambiguous) return;
    log_write(LOG_LEVEL_DEBUG, "resolve_old2new(): non-unique mapping");

    std::vector<char> protected_row(static_cast<size_t>(m), 0), protected_col(static_cast<size_t>(n), 0);
    for (int i = 0; i < m; ++i) {
        if (row_ones[static_cast<size_t>(i)] != 1) continue;
        for (int j = 0; j < n; ++j)
            if (at(i, j) == '1' && col_ones[static_cast<size_t>(j)] == 1) {
                protected_row[static_cast<size_t>(i)] = 1;
                protected_col[static_cast<size_t>(j)] = 1;
            }
    }
    auto cross_out = [&](int row, int col) {
        for (int j = 0; j < n; ++j)
            if (j != col && !protected_col[static_cast<size_t>(j)]) at(row, j) = '0';
        for (int i = 0; i < m; ++i)
            if (i != row && !protected_row[static_cast<size_t>(i)]) at(i, col) = '0';
    };
    if (m > n) {
        for (int i = m - 1; i >= 0; --i) {
            if (protected_row[static_cast<size_t>(i)]) continue;
            for (int j = n - 1; j >= 0; --j)
                if (!protected_col[static_cast<size_t>(j)] && at(i, j) == '1') {
                    cross_out(i, j);
                    break;
                }
        }
    } else {
        for (int i = 0; i < m; ++i) {
            if (protected_row[static_cast<size_t>(i)]) continue;
            for (int j = 0; j < n; ++j)
                if (!protected_col[static_cast<size_t>(j)] && at(i, j) == '1') {
                    cross_out(i, j);
                    break;
                }
        }
    }
}

int old_to_new_index(const std::vector<char>& matrix, int row, int n) {
    for (int j = 0; j < n; ++j)
        if (matrix[static_cast<size_t>(row) * static_cast<size_t>(n) + j] == '1') return j;
    return -1;
}

int process_logrt(int is_logrt, const char* filename, uint64_t* lastlogsize, int* mtime,
                  unsigned char* start_at_end, int* in_long_record, int* file_id_kind, int* error_count,
                  std::string* error, std::vector<logfile_entry>* logfiles, const char* encoding,
                  const global_regexp_list* regexps, const char* pattern, const char* output_template,
                  int* analyse_budget, int* send_budget, const log_value_sink& sink, const char* server,
                  unsigned short port, const char* hostname, const char* key) {
    const char* const function = "process_logrt";
    log_write(LOG_LEVEL_DEBUG, "In %s() is_logrt:%d filename:'%s' lastlogsize:%" PRIu64 " mtime:%d error_count:%d",
              function, is_logrt, filename, *lastlogsize, *mtime, *error_count);
    int now = static_cast<int>(time(nullptr));
    if (*mtime > now) {
        log_write(LOG_LEVEL_WARNING, "System clock has been set back in time. Setting agent mtime %d seconds back.",
                  *mtime - now);
        *mtime = now;
    }

    std::vector<logfile_entry> list;
    std::vector<logfile_entry>& old_list = *logfiles;
    int start_idx = 0;
    int seq = 1;
    int n = 0;
    if (build_file_list(is_logrt, filename, *mtime, &list, file_id_kind, error) != 0) {
        ++*error_count;
        goto out;
    }
    n = static_cast<int>(list.size());
    if (n == 0) goto out;

    start_idx = *start_at_end == 1 ? n - 1 : 0;
    for (int i = 0; i < start_idx; ++i) {
        list[static_cast<size_t>(i)].processed_size = list[static_cast<size_t>(i)].size;
        list[static_cast<size_t>(i)].seq = seq++;
    }

    if (!old_list.empty()) {
        int m = static_cast<int>(old_list.size());
        std::vector<char> matrix;
        if (setup_old2new(&matrix, old_list, list, *file_id_kind, error) != 0) {
            ++*error_count;
            goto out;
        }
        if (m > 1 || n > 1) resolve_old2new(matrix, m, n);
        if (*file_id_kind != FILE_ID_KIND_IGNORE && map_copies(matrix, old_list, list, error) != 0) {
            ++*error_count;
            goto out;
        }
        int max_seq = 0, last_old = -1;
        for (int i = 0; i < m; ++i) {
            const logfile_entry& o = old_list[static_cast<size_t>(i)];
            int j = old_to_new_index(matrix, i, n);
            if (j != -1) {
                logfile_entry& e = list[static_cast<size_t>(j)];
                if (o.processed_size != 0 && o.incomplete == 0) {
                    if (o.size == o.processed_size && o.processed_size == e.size) {
                        e.processed_size = e.size;
                        e.seq = seq++;
                    } else {
                        e.processed_size = o.processed_size;
                    }
                } else if (o.incomplete == 1) {
                    e.incomplete = e.size <= o.size ? 1 : 0;
                    e.processed_size = o.processed_size;
                }
            }
            if (o.seq > max_seq) {
                max_seq = o.seq;
                last_old = i;
            }
        }
        if (*file_id_kind != FILE_ID_KIND_IGNORE) mark_copies_of_open_files(matrix, old_list, list, &seq);
        if (max_seq > 0) {
            int j = old_to_new_index(matrix, last_old, n);
            if (j == -1) {
                // The file read last is gone from the list: start again from the first
                // listed file rather than lose what it holds.
                *lastlogsize = 0;
                start_idx = 0;
            } else {
                start_idx = j;
            }
        }
    }

    if (log_level_enabled(LOG_LEVEL_DEBUG)) {
        log_write(LOG_LEVEL_DEBUG, "process_logrt() old file list:");
        dump_file_list(old_list);
        log_write(LOG_LEVEL_DEBUG, "process_logrt() new file list: (mtime:%d lastlogsize:%" PRIu64 " start_idx:%d)",
                  *mtime, *lastlogsize, start_idx);
        dump_file_list(list);
    }

    {
        refusal_watch watch{&sink};
        log_value_sink watched{&refusal_watch::send, &watch};
        // The start entry first, then the whole list in order; the start entry comes
        // up again only if it still has unread bytes.
        for (int k = -1; k < n; ++k) {
            int i = k == -1 ? start_idx : k;
            logfile_entry& e = list[static_cast<size_t>(i)];
            if (e.incomplete != 0 || (e.size == e.processed_size && e.seq != 0)) continue;
            // The first reading of the start entry continues from the item's position;
            // any other reading, also a second one of the start entry, from the file's own.
            if (k != -1) *lastlogsize = e.processed_size;
            int rc = process_log(e.filename.c_str(), lastlogsize, is_logrt == 1 ? mtime : nullptr, start_at_end,
                                 in_long_record, &e.incomplete, error, encoding, regexps, pattern, output_template,
                                 analyse_budget, send_budget, watched, server, port, hostname, key);
            e.processed_size = *lastlogsize;
            e.seq = seq++;
            if (rc != 0) {
                ++*error_count;
                break;
            }
            if (*analyse_budget <= 0 || *send_budget <= 0 || watch.refused) break;
        }
    }
    old_list = std::move(list);

out:
    log_write(LOG_LEVEL_DEBUG, "End of %s():%s error_count:%d", function, result_code_name(SUCCEED), *error_count);
    return 0;
}
