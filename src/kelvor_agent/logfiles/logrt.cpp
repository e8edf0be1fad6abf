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
#include <unordered_map>
#include <algorithm>
#include <chrono>

#include "kelvor_agent/logfiles/logrt_platform.h"
#include "kelvor_agent/thread_args.h"
#include "kvrbase/common.h"
#include "kvrbase/str.h"
#include "kvrcommon/encoding.h"
#include "kvrcommon/md5.h"
#include "kvrlog/log.h"

log_file_calls log_calls;

namespace {

constexpr size_t MAX_DIRECTORY_LENGTH = 260;

// A check over many thousands of files looks at the running flag this often, so
// that the agent stops within its second of grace in the middle of one.
constexpr size_t STOP_CHECK_INTERVAL = 256;

bool agent_stopping(size_t counter) { return counter % STOP_CHECK_INTERVAL == 0 && agent_running.load() != 1; }

constexpr const char* STOPPING_TEXT = "The check was cut short: the agent is stopping.";
// A check ends with this when a name led to another file than it was listed as: a
// rotation fell into the check, whose list is out of date. It counts no failure.
constexpr const char* REPLACED_TEXT = "The check was cut short: a log file was replaced while it ran.";

// Whether a check that ended with `error` counts as a failure of the item; an out
// of date list only leaves its reason in the debug log.
bool counts_as_failure(std::string* error) {
    if (*error == REPLACED_TEXT) {
        log_write(LOG_LEVEL_DEBUG, "%s", REPLACED_TEXT);
        error->clear();
        return false;
    }
    return agent_running.load() == 1;
}
constexpr size_t MAX_REGERROR_LENGTH = 2048;

bool is_directory(const std::string& path) {
    kvr_stat_t status;
    return stat_utf8(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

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

// The identifiers of a file as one key of an identity index.
struct file_identity {
    uint64_t dev, ino_lo, ino_hi;
    bool operator==(const file_identity&) const = default;
};
struct file_identity_hash {
    size_t operator()(const file_identity& id) const {
        uint64_t h = id.dev * 0x9E3779B97F4A7C15ULL ^ id.ino_lo;
        h ^= id.ino_hi + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
        return static_cast<size_t>(h ^ (h >> 29));
    }
};

file_identity identity_of(const logfile_entry& e, int file_id_kind) {
    return {e.dev, e.ino_lo, file_id_kind == FILE_ID_KIND_128 ? e.ino_hi : 0};
}

bool trusts_identity(int file_id_kind) { return file_id_kind == FILE_ID_KIND_64 || file_id_kind == FILE_ID_KIND_128; }

// Passes values on to the caller's sink and remembers a refusal, so that no later
// file is read while the buffer cannot take this one's records.
struct refusal_watch {
    log_value_sink inner;
    bool refused = false;

    static int send(void* context, const log_record& record) {
        auto* self = static_cast<refusal_watch*>(context);
        int rc = self->inner.send(self->inner.context, record);
        if (rc != 0) self->refused = true;
        return rc;
    }
};

// 1 when the first old_entry.md5size bytes of the new file have the old
// entry's digest, 0 when not, -1 when the file cannot be read.
int starts_with_old_digest(const logfile_entry& old_entry, const logfile_entry& new_entry, int file_id_kind,
                           std::string* error) {
    unique_log_descriptor file(open_log_file(new_entry.filename.c_str(), error));
    if (!file) return -1;
    if (trusts_identity(file_id_kind) && !is_open_file_of(file.get(), new_entry, file_id_kind)) {
        *error = REPLACED_TEXT;
        return -1;
    }
    kvr_stat_t status;
    // Shorter than the digest covers, as a file replaced since it was listed can be.
    if (file_status(file.get(), &status) == 0 && status.st_size < old_entry.md5size) return 0;
    unsigned char digest[16];
    if (file_start_md5(file.get(), new_entry.filename.c_str(), old_entry.md5size, digest, error) != 0) return -1;
    if (file_close(file.release()) != 0) {
        *error = format_string("Cannot close file \"%s\": %s", new_entry.filename.c_str(), errno_text(errno));
        return -1;
    }
    return std::memcmp(old_entry.md5buf, digest, sizeof digest) == 0 ? 1 : 0;
}

// 1 when the new file starts with the bytes that the old entry's digest covers and
// is not shorter: a copy of the old file (or the old file itself), whatever its
// identifier and modification time say. 0 when not, -1 on a read error.
int is_copy_of(const logfile_entry& old_entry, const logfile_entry& new_entry, int file_id_kind, std::string* error) {
    if (old_entry.md5size <= 0 || new_entry.md5size < old_entry.md5size || new_entry.size < old_entry.size) return 0;
    if (old_entry.md5size == new_entry.md5size)
        return std::memcmp(old_entry.md5buf, new_entry.md5buf, sizeof old_entry.md5buf) == 0 ? 1 : 0;
    return starts_with_old_digest(old_entry, new_entry, file_id_kind, error);
}

// With file identifiers, a copy made by copy-and-truncate rotation has an identifier
// of its own and maps to nothing, so that reading would start over at the first
// listed file and send everything it holds a second time. An old entry that was
// read and maps to nothing is therefore mapped to the first new entry of another
// identifier that nobody maps to and that is a copy of it by content.
int map_copies(file_mapping& mapping, const std::vector<logfile_entry>& old_list,
               const std::vector<logfile_entry>& new_list, int file_id_kind, std::string* error) {
    std::vector<char> taken = mapping.taken_columns();
    for (size_t i = 0; i < old_list.size(); ++i) {
        const logfile_entry& o = old_list[i];
        if (o.processed_size == 0 || mapping.first(i) != -1) continue;
        for (size_t j = 0; j < new_list.size(); ++j) {
            const logfile_entry& e = new_list[j];
            // The same identifier is the same file, judged by the rules above alone.
            if (taken[j] || (o.dev == e.dev && o.ino_lo == e.ino_lo && o.ino_hi == e.ino_hi)) continue;
            int rc = is_copy_of(o, e, file_id_kind, error);
            if (rc == -1) return FAIL;
            if (rc == 1) {
                log_write(LOG_LEVEL_DEBUG, "log file \"%s\" is a copy of \"%s\"", e.filename.c_str(),
                          o.filename.c_str());
                mapping.rows[i].push_back(static_cast<int>(j));
                taken[j] = 1;
                break;
            }
        }
    }
    return SUCCEED;
}

// True when the first `length` bytes of both files are the same; a file that
// cannot be read, or is shorter, makes it false.
bool same_leading_bytes(const std::string& a, const std::string& b, uint64_t length) {
    std::string ignored;
    unique_log_descriptor fa(open_log_file(a.c_str(), &ignored));
    unique_log_descriptor fb(open_log_file(b.c_str(), &ignored));
    if (!fa || !fb) return false;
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
        if (!fill(fa.get(), ba.get(), want) || !fill(fb.get(), bb.get(), want)) return false;
        if (std::memcmp(ba.get(), bb.get(), want) != 0) return false;
        length -= want;
    }
    return true;
}

// A copy-and-truncate rotation listed between its copy and its truncation: the
// copy has an identifier of its own and nothing maps to it, while the original
// still maps to itself under its own name and is read on from where it was. All
// that the copy holds, the original still holds at the same offsets, so the copy
// counts as read; reading it too would send those records twice. The whole copy
// is compared with the original, not only its first bytes. Only that window
// makes a copy: the original kept its name and the copy holds at least what the
// original held at the last check. A new file that merely starts like a file
// renamed away (a banner, a header line) is a file of its own.
void mark_copies_of_open_files(const file_mapping& mapping, const std::vector<logfile_entry>& old_list,
                               std::vector<logfile_entry>& new_list, int* seq) {
    std::vector<char> taken = mapping.taken_columns();
    for (size_t j = 0; j < new_list.size(); ++j) {
        logfile_entry& copy = new_list[j];
        if (taken[j] || copy.size == 0 || copy.md5size <= 0) continue;
        for (size_t i = 0; i < old_list.size(); ++i) {
            if (old_list[i].processed_size == 0) continue;
            int k = mapping.first(i);
            if (k == -1 || k == static_cast<int>(j)) continue;
            const logfile_entry& original = new_list[static_cast<size_t>(k)];
            const logfile_entry& before = old_list[i];
            if (original.filename != before.filename || copy.size < before.size) continue;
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

namespace {

struct list_request {
    int is_logrt;
    const char* filename;
    int mtime;
    // The list of the previous check: a file that the status shows unchanged
    // (same identifier, size and mtime) keeps its digest without being opened.
    const std::vector<logfile_entry>* known;
};

int build_list(const list_request& request, std::vector<logfile_entry>* list, int* file_id_kind, std::string* error);

}  // namespace

int build_file_list(int is_logrt, const char* filename, int mtime, std::vector<logfile_entry>* list,
                    int* file_id_kind, std::string* error) {
    return build_list({is_logrt, filename, mtime, nullptr}, list, file_id_kind, error);
}

namespace {

// Lists once. *changed is set when the directory changed while it was listed
// (an entry added, removed or renamed, or a name that led to another file when it
// was opened than when its status was taken), so that the list may name a file
// under a name it no longer has or miss one: a rotation fell into the listing.
int list_once(const list_request& request, std::vector<logfile_entry>* list, int* file_id_kind, bool* changed,
              std::string* error) {
    const int is_logrt = request.is_logrt;
    const char* filename = request.filename;
    const int mtime = request.mtime;
    bool ids_from_status = true;  // every entry's identifiers came with its status
    list->clear();
    std::string directory;
    log_directory_version version_before{};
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
        ids_from_status = identity_from_status(status, &list->front());
        if (get_file_id_kind(filename, file_id_kind, error) != 0) {
            list->clear();
            return FAIL;
        }
    } else {
        std::string format;
        if (split_filename(filename, &directory, &format, error) != 0) return FAIL;
        if (log_calls.directory_version(directory, &version_before) != 0) directory.clear();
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
        if (log_calls.list_directory(directory, &names, error) != 0) {
            kvr_regfree(&re);
            return FAIL;
        }
        if (get_file_id_kind(directory, file_id_kind, error) != 0) {
            kvr_regfree(&re);
            return FAIL;
        }
        for (size_t k = 0; k < names.size(); ++k) {
            if (agent_stopping(k + 1)) {
                kvr_regfree(&re);
                list->clear();
                *error = STOPPING_TEXT;
                return FAIL;
            }
            const std::string& name = names[k];
            std::string path = directory + name;
            kvr_stat_t status;
            if (stat_utf8(path.c_str(), &status) != 0) {
                log_write(LOG_LEVEL_DEBUG, "cannot process entry '%s': %s", path.c_str(), errno_text(errno));
                continue;
            }
            if (!S_ISREG(status.st_mode) || static_cast<int>(status.st_mtime) < mtime) continue;
            if (kvr_regexec(&re, name.c_str(), 0, nullptr, 0) != 0) continue;
            log_write(LOG_LEVEL_DEBUG, "In %s() filename:'%s' mtime:%d size:%" PRIu64, "add_logfile", path.c_str(),
                      static_cast<int>(status.st_mtime), static_cast<uint64_t>(status.st_size));
            logfile_entry entry;
            entry.filename = std::move(path);
            entry.mtime = static_cast<int>(status.st_mtime);
            entry.size = static_cast<uint64_t>(status.st_size);
            ids_from_status = identity_from_status(status, &entry) && ids_from_status;
            list->push_back(std::move(entry));
        }
        kvr_regfree(&re);
        // The order add_logfile keeps, reached by one sort instead of an insert per
        // file: a directory's names are unique, so no entry is a repeat.
        std::sort(list->begin(), list->end(), [](const logfile_entry& a, const logfile_entry& b) {
            return a.mtime != b.mtime ? a.mtime < b.mtime : std::strcmp(a.filename.c_str(), b.filename.c_str()) > 0;
        });
        if (list->empty()) {
            log_write(LOG_LEVEL_WARNING,
                      "there are no files matching \"%s\" in \"%s\" or insufficient access rights", format.c_str(),
                      directory.c_str());
            return SUCCEED;
        }
    }
    std::unordered_map<file_identity, const logfile_entry*, file_identity_hash> known;
    if (request.known != nullptr && trusts_identity(*file_id_kind)) {
        known.reserve(request.known->size());
        for (const logfile_entry& e : *request.known) known.emplace(identity_of(e, *file_id_kind), &e);
    }
    std::vector<size_t> gone;  // removed between their status and their open
    for (size_t k = 0; k < list->size(); ++k) {
        logfile_entry& entry = (*list)[k];
        if (agent_stopping(k + 1)) {
            list->clear();
            *error = STOPPING_TEXT;
            return FAIL;
        }
        int md5size = entry.size > static_cast<uint64_t>(MAX_LEN_MD5) ? MAX_LEN_MD5 : static_cast<int>(entry.size);
        if (!known.empty() && ids_from_status) {
            auto it = known.find(identity_of(entry, *file_id_kind));
            if (it != known.end() && it->second->size == entry.size && it->second->mtime == entry.mtime &&
                it->second->md5size == md5size) {
                entry.md5size = md5size;
                std::memcpy(entry.md5buf, it->second->md5buf, sizeof entry.md5buf);
                continue;
            }
        }
        unique_log_descriptor file(open_log_file(entry.filename.c_str(), error));
        if (!file) {
            kvr_stat_t status;
            if (is_logrt != 0 && stat_utf8(entry.filename.c_str(), &status) != 0 && errno == ENOENT) {
                // Removed since it was listed, as the oldest file of a rotation is.
                *changed = true;
                gone.push_back(k);
                error->clear();
                continue;
            }
            list->clear();
            return FAIL;
        }
        kvr_stat_t now;
        if (file_status(file.get(), &now) == 0 && static_cast<uint64_t>(now.st_size) < entry.size) {
            // Shorter than when it was listed: replaced or truncated since. The entry
            // describes what the name holds now.
            *changed = true;
            entry.size = static_cast<uint64_t>(now.st_size);
            entry.mtime = static_cast<int>(now.st_mtime);
            md5size = entry.size > static_cast<uint64_t>(MAX_LEN_MD5) ? MAX_LEN_MD5 : static_cast<int>(entry.size);
        }
        file_identity listed = identity_of(entry, *file_id_kind);
        if (file_start_md5(file.get(), entry.filename.c_str(), md5size, entry.md5buf, error) != 0 ||
            read_file_ids(file.get(), entry.filename.c_str(), *file_id_kind, &entry, error) != 0) {
            list->clear();
            return FAIL;
        }
        if (ids_from_status && trusts_identity(*file_id_kind) && !(identity_of(entry, *file_id_kind) == listed))
            *changed = true;
        entry.md5size = md5size;
        if (file_close(file.release()) != 0) {
            *error = format_string("Cannot close file \"%s\": %s", entry.filename.c_str(), errno_text(errno));
            list->clear();
            return FAIL;
        }
    }
    for (size_t k = gone.size(); k-- > 0;) list->erase(list->begin() + static_cast<std::ptrdiff_t>(gone[k]));
    log_directory_version version_after{};
    if (!directory.empty() &&
        (log_calls.directory_version(directory, &version_after) != 0 || !(version_after == version_before)))
        *changed = true;
    return SUCCEED;
}

// A rotation that falls into the listing leaves a list that can send a renamed
// file a second time (its old name led to the new file, so the renamed one looks
// new at the next check) or lose a file's rest: list again. A directory that never
// stays still for a listing gets the last list, as it always did.
int build_list(const list_request& request, std::vector<logfile_entry>* list, int* file_id_kind, std::string* error) {
    constexpr int LISTINGS = 3;
    for (int attempt = 1;; ++attempt) {
        bool changed = false;
        int rc = list_once(request, list, file_id_kind, &changed, error);
        if (rc != SUCCEED || !changed || attempt == LISTINGS) return rc;
        log_write(LOG_LEVEL_DEBUG, "the directory of \"%s\" changed while it was listed: listing it again",
                  request.filename);
    }
}

}  // namespace

bool is_open_file_of(int fd, const logfile_entry& entry, int file_id_kind) {
    logfile_entry ids;
    std::string ignored;
    return read_file_ids(fd, entry.filename.c_str(), file_id_kind, &ids, &ignored) == 0 &&
           identity_of(ids, file_id_kind) == identity_of(entry, file_id_kind);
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

    return starts_with_old_digest(old_entry, new_entry, file_id_kind, error);
}

std::vector<char> file_mapping::taken_columns() const {
    std::vector<char> taken(static_cast<size_t>(n), 0);
    for (const std::vector<int>& row : rows)
        for (int j : row) taken[static_cast<size_t>(j)] = 1;
    return taken;
}

int setup_old2new(file_mapping* mapping, std::vector<logfile_entry>& old_list,
                  const std::vector<logfile_entry>& new_list, int file_id_kind, std::string* error) {
    size_t m = old_list.size(), n = new_list.size();
    mapping->m = static_cast<int>(m);
    mapping->n = static_cast<int>(n);
    mapping->rows.assign(m, {});
    bool debug = log_level_enabled(LOG_LEVEL_DEBUG);
    // With trusted identifiers only a pair of the same identifier can be the same
    // file (the first rule of is_same_file), so the other pairs are never compared:
    // an index of the new list by identifier finds the candidates of each old entry.
    bool by_identity = trusts_identity(file_id_kind);
    std::unordered_multimap<file_identity, size_t, file_identity_hash> index;
    if (by_identity) {
        index.reserve(n);
        for (size_t j = 0; j < n; ++j) {
            const logfile_entry& e = new_list[j];
            index.emplace(identity_of(e, file_id_kind), j);
        }
    }
    std::vector<size_t> candidates;
    for (size_t i = 0; i < m; ++i) {
        if (agent_stopping(i + 1)) {
            *error = STOPPING_TEXT;
            return FAIL;
        }
        candidates.clear();
        if (by_identity) {
            const logfile_entry& o = old_list[i];
            auto range = index.equal_range(identity_of(o, file_id_kind));
            for (auto it = range.first; it != range.second; ++it) candidates.push_back(it->second);
            std::sort(candidates.begin(), candidates.end());
        } else {
            for (size_t j = 0; j < n; ++j) candidates.push_back(j);
        }
        for (size_t j : candidates) {
            char cell = '0';
            switch (is_same_file(old_list[i], new_list[j], file_id_kind, error)) {
                case -1:
                    return FAIL;
                case 0:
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
                    mapping->rows[i].push_back(static_cast<int>(j));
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

void resolve_old2new(file_mapping& mapping) {
    const int m = mapping.m, n = mapping.n;
    std::vector<std::vector<int>>& rows = mapping.rows;
    std::vector<int> col_ones(static_cast<size_t>(n), 0);
    std::vector<std::vector<int>> cols(static_cast<size_t>(n));
    bool ambiguous = false;
    for (int i = 0; i < m; ++i) {
        ambiguous = ambiguous || rows[static_cast<size_t>(i)].size() > 1;
        for (int j : rows[static_cast<size_t>(i)]) {
            ++col_ones[static_cast<size_t>(j)];
            cols[static_cast<size_t>(j)].push_back(i);
        }
    }
    for (int c : col_ones) ambiguous = ambiguous || c > 1;
    if (!ambiguous) return;
    log_write(LOG_LEVEL_DEBUG, "resolve_old2new(): non-unique mapping");

    std::vector<char> protected_row(static_cast<size_t>(m), 0), protected_col(static_cast<size_t>(n), 0);
    for (int i = 0; i < m; ++i) {
        const std::vector<int>& row = rows[static_cast<size_t>(i)];
        if (row.size() == 1 && col_ones[static_cast<size_t>(row[0])] == 1) {
            protected_row[static_cast<size_t>(i)] = 1;
            protected_col[static_cast<size_t>(row[0])] = 1;
        }
    }
    auto cross_out = [&](int row, int col) {
        std::vector<int>& r = rows[static_cast<size_t>(row)];
        std::erase_if(r, [&](int j) { return j != col && !protected_col[static_cast<size_t>(j)]; });
        for (int i : cols[static_cast<size_t>(col)])
            if (i != row && !protected_row[static_cast<size_t>(i)]) std::erase(rows[static_cast<size_t>(i)], col);
    };
    if (m > n) {
        for (int i = m - 1; i >= 0; --i) {
            if (protected_row[static_cast<size_t>(i)]) continue;
            const std::vector<int>& r = rows[static_cast<size_t>(i)];
            for (auto it = r.rbegin(); it != r.rend(); ++it)
                if (!protected_col[static_cast<size_t>(*it)]) {
                    cross_out(i, *it);
                    break;
                }
        }
    } else {
        for (int i = 0; i < m; ++i) {
            if (protected_row[static_cast<size_t>(i)]) continue;
            const std::vector<int>& r = rows[static_cast<size_t>(i)];
            for (int j : r)
                if (!protected_col[static_cast<size_t>(j)]) {
                    cross_out(i, j);
                    break;
                }
        }
    }
}

void resolve_old2new(std::vector<char>& matrix, int m, int n) {
    file_mapping mapping{m, n, std::vector<std::vector<int>>(static_cast<size_t>(m))};
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j)
            if (matrix[static_cast<size_t>(i) * static_cast<size_t>(n) + j] == '1')
                mapping.rows[static_cast<size_t>(i)].push_back(j);
    resolve_old2new(mapping);
    matrix.assign(static_cast<size_t>(m) * static_cast<size_t>(n), '0');
    for (int i = 0; i < m; ++i)
        for (int j : mapping.rows[static_cast<size_t>(i)])
            matrix[static_cast<size_t>(i) * static_cast<size_t>(n) + j] = '1';
}

int old_to_new_index(const std::vector<char>& matrix, int row, int n) {
    for (int j = 0; j < n; ++j)
        if (matrix[static_cast<size_t>(row) * static_cast<size_t>(n) + j] == '1') return j;
    return -1;
}

namespace {

// A held file that has not grown for this long is closed; the next check opens it
// again by name if it is still listed.
constexpr int64_t HELD_FILE_IDLE_SECONDS = 300;

int64_t steady_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool same_identity(const held_log_file& h, const logfile_entry& e, int file_id_kind) {
    return h.dev == e.dev && h.ino_lo == e.ino_lo && (file_id_kind != FILE_ID_KIND_128 || h.ino_hi == e.ino_hi);
}

held_log_file* find_held(std::vector<held_log_file>& held, const logfile_entry& e, int file_id_kind) {
    for (held_log_file& h : held)
        if (h.fd.valid() && same_identity(h, e, file_id_kind)) return &h;
    return nullptr;
}

// The result of reading what the list no longer names.
enum class gone_files { all_read, stopped, failed };

// Held files that the new list does not name any more (renamed out of the
// pattern, removed, compressed and removed) or that are about to be removed are
// read to their end through their descriptors, then closed. Before the listing
// (`list` null) only the removed ones are: on Windows a pending delete keeps the
// name, which cannot be opened, until the last handle is closed. Those the list
// still names but are delete-pending leave the list, since their name is only a
// remnant. Reading stops like any reading on a budget or a refusal; the check then
// ends with the old list, so that the rest is read first on the next check.
gone_files read_gone_held_files(int is_logrt, log_position& position, std::vector<logfile_entry>* list,
                                log_reading& reading, std::string* error) {
    const int kind = position.file_id_kind;
    for (size_t k = 0; k < position.held.size();) {
        held_log_file& h = position.held[k];
        bool removed = log_file_removed(h.fd.get());
        bool listed = list == nullptr && !removed;
        for (size_t j = 0; list != nullptr && j < list->size(); ++j) {
            if (!same_identity(h, (*list)[j], kind)) continue;
            if (removed) list->erase(list->begin() + static_cast<std::ptrdiff_t>(j));
            else listed = true;
            break;
        }
        if (listed) {
            ++k;
            continue;
        }
        log_write(LOG_LEVEL_DEBUG, "reading the rest of log file \"%s\" through its open descriptor from %" PRIu64,
                  h.filename.c_str(), h.processed_size);
        log_position rest;
        rest.lastlogsize = h.processed_size;
        rest.in_long_record = h.in_long_record;
        rest.mtime = position.mtime;
        log_source source(h.filename.c_str());
        source.fd = h.fd.get();
        refusal_watch watch{reading.sink};
        reading.sink = log_value_sink{&refusal_watch::send, &watch};
        int rc = process_log(source, rest, is_logrt == 1, &h.incomplete, reading, error);
        reading.sink = watch.inner;
        h.processed_size = rest.lastlogsize;
        h.in_long_record = rest.in_long_record;
        if (rc != 0) return gone_files::failed;
        // A refused value or a spent budget leaves the rest for the next check, which
        // reads it first. An unfinished last record will not be finished: the file
        // is read to its end.
        if (watch.refused || reading.analyse_budget <= 0 || reading.send_budget <= 0 || agent_running.load() != 1)
            return gone_files::stopped;
        kvr_stat_t status;
        bool at_end = h.incomplete != 0 ||
                      (file_status(h.fd.get(), &status) == 0 && h.processed_size >= static_cast<uint64_t>(status.st_size));
        if (!at_end) {
            // Still written to through a descriptor its writer kept: read on next time.
            ++k;
            continue;
        }
        // Its old entry maps to nothing now, not even to a file that is given its
        // identifier once it is closed, and it is no copy of a new file either.
        for (logfile_entry& o : position.logfiles) {
            if (!same_identity(h, o, kind)) continue;
            o.dev = o.ino_lo = o.ino_hi = UINT64_MAX;
            o.processed_size = 0;
        }
        position.held.erase(position.held.begin() + static_cast<std::ptrdiff_t>(k));
    }
    return gone_files::all_read;
}

// After the reading: keep open the file read last, and listed files with unread
// bytes that were held or read in this check; close the rest and those idle for
// too long. `opened` holds the descriptors that this check's reading opened, by
// list index.
void keep_held_files(log_position& position, const std::vector<logfile_entry>& list,
                     std::vector<std::pair<size_t, int>>& opened, const log_reading& reading) {
    const int kind = position.file_id_kind;
    int64_t now = steady_seconds();
    size_t last = 0;
    for (size_t j = 1; j < list.size(); ++j)
        if (list[j].seq > list[last].seq) last = j;
    std::vector<held_log_file> kept;
    for (size_t j = 0; j < list.size(); ++j) {
        const logfile_entry& e = list[j];
        held_log_file* before = find_held(position.held, e, kind);
        int fresh = -1;
        for (auto& [index, fd] : opened)
            if (index == j) fresh = std::exchange(fd, -1);
        // A rotated file that ends in an unfinished record (a copy taken in the
        // middle of a write) has nothing more to give unless it grows, and then it
        // is read by name: it counts as read to its end.
        bool unread = e.processed_size < e.size && e.incomplete == 0;
        bool wanted = j == last || (unread && (before != nullptr || fresh != -1));
        if (!wanted) {
            if (fresh != -1) file_close(fresh);
            continue;
        }
        held_log_file h;
        if (before != nullptr) {
            h = std::move(*before);
        } else {
            std::string ignored;
            if (fresh == -1) fresh = open_log_file(e.filename.c_str(), &ignored);
            if (fresh == -1) continue;
            if (!is_open_file_of(fresh, e, kind)) {
                // Replaced between the listing and the open: not the file of this entry.
                file_close(fresh);
                continue;
            }
            h.fd = held_descriptor(fresh, reading.max_held_files, e.filename);
            if (!h.fd.valid()) continue;
            h.dev = e.dev;
            h.ino_lo = e.ino_lo;
            h.ino_hi = e.ino_hi;
            h.active_at = now;
        }
        kvr_stat_t status;
        uint64_t size = file_status(h.fd.get(), &status) == 0 ? static_cast<uint64_t>(status.st_size) : e.size;
        if (size != h.size_seen) h.active_at = now;
        if (now - h.active_at > HELD_FILE_IDLE_SECONDS) continue;
        h.size_seen = size;
        h.filename = e.filename;
        h.processed_size = e.processed_size;
        h.incomplete = e.incomplete;
        h.in_long_record = j == last ? position.in_long_record : 0;
        h.read_last = j == last;
        kept.push_back(std::move(h));
    }
    for (auto& [index, fd] : opened)
        if (fd != -1) file_close(fd);
    position.held = std::move(kept);
}

}  // namespace

void process_logrt(int is_logrt, const char* filename, log_position& position, log_reading& reading,
                   std::string* error) {
    uint64_t* lastlogsize = &position.lastlogsize;
    int* mtime = &position.mtime;
    int* file_id_kind = &position.file_id_kind;
    int* error_count = &position.error_count;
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
    std::vector<logfile_entry>& old_list = position.logfiles;
    std::vector<char> mapped;  // per new entry: some old entry maps to it
    int start_idx = 0;
    int seq = 1;
    int n = 0;
    if (reading.hold_files && !position.held.empty()) {
        gone_files gone = read_gone_held_files(is_logrt, position, nullptr, reading, error);
        if (gone == gone_files::failed) ++*error_count;
        if (gone != gone_files::all_read) goto out;
    }
    if (build_list({is_logrt, filename, *mtime, &old_list}, &list, file_id_kind, error) != 0) {
        if (agent_running.load() == 1) ++*error_count;
        goto out;
    }
    if (!reading.hold_files || !trusts_identity(*file_id_kind)) {
        position.held.clear();
    } else if (!position.held.empty()) {
        gone_files gone = read_gone_held_files(is_logrt, position, &list, reading, error);
        if (gone == gone_files::failed) ++*error_count;
        if (gone != gone_files::all_read) goto out;
    }
    n = static_cast<int>(list.size());
    if (n == 0) goto out;

    start_idx = position.start_at_end == 1 ? n - 1 : 0;
    if (old_list.empty() && position.start_at_end == 0 && *lastlogsize > 0) {
        // The position came from the server (a restart, a new item): it belongs to
        // a file at least that long. Shorter files listed before it, rotated in the
        // same second as the file read last, were read before it; starting in one of
        // them would read it again from its start.
        while (start_idx < n - 1 && list[static_cast<size_t>(start_idx)].size < *lastlogsize) ++start_idx;
        if (list[static_cast<size_t>(start_idx)].size < *lastlogsize) start_idx = 0;
    }
    for (int i = 0; i < start_idx; ++i) {
        list[static_cast<size_t>(i)].processed_size = list[static_cast<size_t>(i)].size;
        list[static_cast<size_t>(i)].seq = seq++;
    }

    mapped.assign(static_cast<size_t>(n), 0);
    if (!old_list.empty()) {
        int m = static_cast<int>(old_list.size());
        file_mapping mapping;
        if (setup_old2new(&mapping, old_list, list, *file_id_kind, error) != 0) {
            if (counts_as_failure(error)) ++*error_count;
            goto out;
        }
        if (m > 1 || n > 1) resolve_old2new(mapping);
        if (*file_id_kind != FILE_ID_KIND_IGNORE && map_copies(mapping, old_list, list, *file_id_kind, error) != 0) {
            if (counts_as_failure(error)) ++*error_count;
            goto out;
        }
        int max_seq = 0, last_old = -1;
        for (int i = 0; i < m; ++i) {
            const logfile_entry& o = old_list[static_cast<size_t>(i)];
            int j = mapping.first(static_cast<size_t>(i));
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
        if (*file_id_kind != FILE_ID_KIND_IGNORE) mark_copies_of_open_files(mapping, old_list, list, &seq);
        mapped = mapping.taken_columns();
        if (max_seq > 0) {
            int j = mapping.first(static_cast<size_t>(last_old));
            if (j == -1) {
                // The file read last is gone from the list: start again from the first
                // listed file rather than lose what it holds, from where that file was
                // read to (0 unless an old entry maps to it).
                *lastlogsize = list[0].processed_size;
                start_idx = 0;
            } else {
                start_idx = j;
            }
        }
    }

    if (reading.hold_files && trusts_identity(*file_id_kind)) {
        // A file held open since the last check is known by its descriptor: where
        // the previous list has no entry of its identifier (the rules had nothing to
        // judge; where they judged it another file, as after a truncation, they
        // stand), its own position says how far it was read, and the item's
        // position stays with it if it was read last.
        for (held_log_file& h : position.held) {
            bool judged = false;
            for (const logfile_entry& o : old_list) judged = judged || same_identity(h, o, *file_id_kind);
            if (judged || !h.fd.valid()) continue;
            for (int j = 0; j < n; ++j) {
                logfile_entry& e = list[static_cast<size_t>(j)];
                if (mapped[static_cast<size_t>(j)] || !same_identity(h, e, *file_id_kind) || e.size < h.processed_size)
                    continue;
                log_write(LOG_LEVEL_DEBUG, "log file \"%s\" is the file held open as \"%s\", read up to %" PRIu64,
                          e.filename.c_str(), h.filename.c_str(), h.processed_size);
                e.processed_size = h.processed_size;
                e.incomplete = h.incomplete;
                if (h.read_last) {
                    start_idx = j;
                    *lastlogsize = h.processed_size;
                }
                break;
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
        bool holding = reading.hold_files && trusts_identity(*file_id_kind);
        std::vector<std::pair<size_t, int>> opened;
        refusal_watch watch{reading.sink};
        reading.sink = log_value_sink{&refusal_watch::send, &watch};
        // The start entry first, then the whole list in order; the start entry comes
        // up again only if it still has unread bytes.
        for (int k = -1; k < n; ++k) {
            int i = k == -1 ? start_idx : k;
            logfile_entry& e = list[static_cast<size_t>(i)];
            if (e.incomplete != 0 || (e.size == e.processed_size && e.seq != 0)) continue;
            // The first reading of the start entry continues from the item's position;
            // any other reading, also a second one of the start entry, from the file's own.
            uint64_t before = *lastlogsize;
            if (k != -1) *lastlogsize = e.processed_size;
            log_source source(e.filename.c_str());
            int fresh = -1;
            bool replaced = false;
            if (held_log_file* h = holding ? find_held(position.held, e, *file_id_kind) : nullptr)
                source.fd = h->fd.get();
            else if (holding)
                source.opened = &fresh;
            if (trusts_identity(*file_id_kind)) {
                source.listed = &e;
                source.file_id_kind = *file_id_kind;
                source.replaced = &replaced;
            }
            int rc = process_log(source, position, is_logrt == 1, &e.incomplete, reading, error);
            if (replaced) {
                // The list is out of date: the next check lists again and finds the
                // file under its new name, with what was read of it.
                log_write(LOG_LEVEL_DEBUG, "log file \"%s\" was replaced after it was listed", e.filename.c_str());
                *lastlogsize = before;
                break;
            }
            if (fresh != -1) opened.emplace_back(static_cast<size_t>(i), fresh);
            e.processed_size = *lastlogsize;
            e.seq = seq++;
            if (rc != 0) {
                ++*error_count;
                break;
            }
            if (reading.analyse_budget <= 0 || reading.send_budget <= 0 || watch.refused ||
                agent_running.load() != 1)
                break;
        }
        reading.sink = watch.inner;
        if (holding) keep_held_files(position, list, opened, reading);
    }
    old_list = std::move(list);

out:
    log_write(LOG_LEVEL_DEBUG, "End of %s():%s error_count:%d", function, result_code_name(SUCCEED), *error_count);
}
