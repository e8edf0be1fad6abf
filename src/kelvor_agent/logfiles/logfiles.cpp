// The record loop of the log items over one open file, and the opening, positioning
// and closing around it.
#include "kelvor_agent/logfiles/logfiles.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "kelvor_agent/logfiles/logrt.h"
#include "kelvor_agent/logfiles/logrt_platform.h"
#include "kvrbase/file.h"
#include "kvrbase/per_thread.h"
#include "kvrbase/str.h"
#include "kvrcommon/encoding.h"
#include "kvrlog/log.h"
#include "threads/threads.h"

namespace {

// One buffer per thread for its lifetime, allocated when the thread first reads a
// log; the extra byte holds the NUL after a record as long as the whole buffer.
char* read_buffer() {
    static per_thread<std::unique_ptr<char[]>> buffers;
    std::unique_ptr<char[]>& buffer = buffers.get();
    if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(LOG_READ_BUFFER_SIZE + 1);
    return buffer.get();
}

struct record_reader {
    int fd;
    uint64_t* lastlogsize;
    const int* mtime;
    int* in_long_record;
    int* incomplete;
    std::string* error;
    log_reading& reading;

    // Set when the pattern is plain text: a record without it cannot match, which a
    // substring search tells far faster than the regular expression engine.
    const char* literal = nullptr;
    // The one expression a record must satisfy to match, when there is one and
    // records are matched as read: the records before the line of its first match
    // in the read are passed over in bulk.
    const char* scan = nullptr;
    int scan_case_sensitive = 1;
    // In the current read (null: not looked for since the read): where the first
    // record that may match begins, at the latest; the next carriage return and NUL,
    // which end the stretch the expression scans (records end at a carriage return
    // too, and a record is matched up to its first NUL). Each is looked for again
    // only once the reading has passed it, which keeps the scans linear.
    const char* hit = nullptr;
    const char* next_cr = nullptr;
    const char* next_nul = nullptr;

    int read_records();
    // Passes over the complete records from `start` that end before the line of the
    // first possible match of `scan`, as if each had been analysed and not matched:
    // each counts against the analyse budget and moves the position. Returns where
    // the next record starts.
    char* skip_unmatched(char* start, const char* end, char* buffer, int64_t offset);
    // Matches one NUL-terminated record and sends its value: false when the sink
    // refused it, so that the position stays before the record.
    bool analyse(char* record, size_t size, uint64_t position_after);
};

bool record_reader::analyse(char* record, size_t size, uint64_t position_after) {
    const char* encoding = reading.options.encoding;
    std::string converted;
    const char* text = record;
    if (encoding != nullptr && *encoding != '\0') {
        converted = convert_to_utf8(record, size, encoding);
        text = converted.c_str();
    }
    std::optional<std::string> value;
    static const global_regexp_list no_regexps;
    bool stored = true;
    if (literal != nullptr && std::strstr(text, literal) == nullptr) {
        --reading.analyse_budget;
        return true;
    }
    const log_read_options& o = reading.options;
    if (regex_substitute_ex(o.regexps != nullptr ? *o.regexps : no_regexps, text, o.pattern, 1, o.output_template,
                            &value) == 0 &&
        value.has_value()) {
        log_record r{value->c_str(), position_after, mtime};
        if (reading.sink.send(reading.sink.context, r) == 0)
            --reading.send_budget;
        else
            stored = false;
    }
    --reading.analyse_budget;
    return stored;
}

char* record_reader::skip_unmatched(char* start, const char* end, char* buffer, int64_t offset) {
    if (scan == nullptr || *in_long_record == 1 || start >= end) return start;
    auto next_of = [&](const char* at, char c) -> const char* {
        if (at != nullptr && at >= start) return at;
        const void* found = std::memchr(start, c, static_cast<size_t>(end - start));
        return found != nullptr ? static_cast<const char*>(found) : end;
    };
    if (hit == nullptr || hit < start) {
        next_cr = next_of(next_cr, '\r');
        next_nul = next_of(next_nul, '\0');
        const char* stop = std::min(next_cr, next_nul);
        if (std::memchr(start, '\n', static_cast<size_t>(stop - start)) == nullptr) {
            hit = start;  // not one whole line to scan: the record is split and matched as it is
        } else {
            ptrdiff_t at = regex_lines_first_match(scan, scan_case_sensitive, start, static_cast<size_t>(stop - start));
            hit = at < 0 ? stop : start + at;
        }
    }
    char* next = start;
    while (next < hit && reading.analyse_budget > 0 && reading.send_budget > 0) {
        const void* lf = std::memchr(next, '\n', static_cast<size_t>(hit - next));
        if (lf == nullptr) break;
        next = static_cast<char*>(const_cast<void*>(lf)) + 1;
        --reading.analyse_budget;
    }
    if (next != start) *lastlogsize = static_cast<uint64_t>(offset) + static_cast<uint64_t>(next - buffer);
    return next;
}

int record_reader::read_records() {
    const char* cr;
    const char* lf;
    size_t width;
    const char* encoding = reading.options.encoding;
    int* analyse_budget = &reading.analyse_budget;
    int* send_budget = &reading.send_budget;
    find_cr_lf_width(encoding, &cr, &lf, &width);
    char* buffer = read_buffer();

    if (*analyse_budget <= 0) return 0;
    // A stop ends the reading between two reads; the position kept so far is
    // that of the last record analysed, so the next run goes on from there.
    while (*send_budget > 0 && !kvr_stop_requested()) {
        int64_t offset = file_seek(fd, 0, SEEK_CUR);
        if (offset == -1) {
            *in_long_record = 0;
            *error = format_string("Cannot set position to 0 in file: %s", errno_text(errno));
            return -1;
        }
        int64_t nbytes = file_read(fd, buffer, LOG_READ_BUFFER_SIZE);
        if (nbytes == -1) {
            *in_long_record = 0;
            *error = format_string("Cannot read from file: %s", errno_text(errno));
            return -1;
        }
        if (nbytes == 0) return 0;
        hit = next_cr = next_nul = nullptr;

        char* const end = buffer + nbytes;
        char* start = skip_unmatched(buffer, end, buffer, offset);
        const char* record_end;
        const char* next_start;
        bool found = find_record_end(start, end, {cr, lf, width}, &record_end, &next_start) == 0;
        if (found || start != buffer) {
            *incomplete = 0;
            while (found) {
                if (*analyse_budget <= 0 || *send_budget <= 0) return 0;
                // A carriage return in the last unit of a full read may be the first half
                // of CR LF: the record is read again with what follows, so that its line
                // feed is not taken for an empty record of its own.
                if (record_end + width == end && start != buffer &&
                    static_cast<size_t>(nbytes) == LOG_READ_BUFFER_SIZE &&
                    std::memcmp(record_end, cr, width) == 0)
                    break;
                uint64_t after = static_cast<uint64_t>(offset) + static_cast<uint64_t>(next_start - buffer);
                if (*in_long_record == 1) {
                    // The tail of a record whose first part was analysed before.
                    *lastlogsize = after;
                    *in_long_record = 0;
                } else {
                    char* record_stop = buffer + (record_end - buffer);
                    *record_stop = '\0';
                    if (!analyse(start, static_cast<size_t>(record_stop - start), after)) return 0;
                    *lastlogsize = after;
                }
                start = skip_unmatched(buffer + (next_start - buffer), end, buffer, offset);
                found = find_record_end(start, end, {cr, lf, width}, &record_end, &next_start) == 0;
            }
            if (start < end) *incomplete = 1;
            // The bytes after the last complete record are read again with what follows.
            if (file_seek(fd, static_cast<int64_t>(*lastlogsize), SEEK_SET) == -1) {
                *error = format_string("Cannot set position to %" PRIu64 " in file: %s", *lastlogsize,
                                       errno_text(errno));
                return -1;
            }
            continue;
        }

        *incomplete = 1;
        if (static_cast<size_t>(nbytes) < LOG_READ_BUFFER_SIZE) return 0;  // an unfinished last record
        uint64_t after = static_cast<uint64_t>(offset) + static_cast<uint64_t>(nbytes);
        if (*in_long_record == 1) {
            *lastlogsize = after;
        } else {
            buffer[LOG_READ_BUFFER_SIZE] = '\0';
            if (log_level_enabled(LOG_LEVEL_WARNING)) {
                std::string shown = (encoding != nullptr && *encoding != '\0')
                                        ? convert_to_utf8(buffer, LOG_READ_BUFFER_SIZE, encoding)
                                        : std::string(buffer);
                // Cut on a character boundary, so that the log line stays valid UTF-8.
                size_t shown_size = std::min<size_t>(64, shown.size());
                while (shown_size > 0 && shown_size < shown.size() &&
                       (static_cast<unsigned char>(shown[shown_size]) & 0xc0) == 0x80)
                    --shown_size;
                shown.resize(shown_size);
                log_write(LOG_LEVEL_WARNING,
                          "Logfile contains a large record: \"%.64s\" (showing only the first 64 characters). Only "
                          "the first 256 kB will be analyzed, the rest will be ignored while Kelvor agent is "
                          "running.",
                          shown.c_str());
            }
            if (!analyse(buffer, LOG_READ_BUFFER_SIZE, after)) return 0;
            *lastlogsize = after;
            *in_long_record = 1;
        }
        if (*analyse_budget <= 0) return 0;
    }
    return 0;
}

// Plain text that an extended regular expression matches only where it occurs as
// it stands: no operator, no escape, and no reference to a global expression.
bool is_literal_pattern(const char* pattern) {
    if (pattern == nullptr || *pattern == '\0' || *pattern == '@') return false;
    return std::strpbrk(pattern, ".[]()*+?{}|^$\\") == nullptr;
}

// Records matched as the bytes stand, split at "\n" and "\r" of one byte each.
bool records_read_as_they_are(const char* encoding) { return encoding == nullptr || *encoding == '\0'; }

// The one regular expression that decides whether a record matches, with its case
// sensitivity: the pattern, or the one "result is TRUE" expression of a global name.
// Null for the empty pattern (everything matches) and for names with other records.
const char* single_expression(const log_read_options& o, int* case_sensitive) {
    const char* pattern = o.pattern;
    *case_sensitive = 1;
    if (pattern == nullptr || *pattern == '\0') return nullptr;
    if (*pattern != '@') return pattern;
    if (o.regexps == nullptr) return nullptr;
    const global_regexp* only = nullptr;
    for (const global_regexp& record : *o.regexps) {
        if (record.name != pattern + 1) continue;
        if (only != nullptr || record.expression_type != EXPR_REGEX_TRUE) return nullptr;
        only = &record;
    }
    if (only == nullptr) return nullptr;
    *case_sensitive = only->case_sensitive;
    return only->expression.c_str();
}

}  // namespace

int open_log_file(const char* filename, std::string* error) {
    int fd = log_calls.open_descriptor(filename);
    if (fd == -1) {
        *error = format_string("Cannot open file \"%s\": %s", filename, errno_text(errno));
        return -1;
    }
    kvr_stat_t status;
    if (file_status(fd, &status) != 0 || (status.st_mode & S_IFMT) != S_IFREG) {
        file_close(fd);
        *error = format_string("\"%s\" is not a regular file.", filename);
        return -1;
    }
    return fd;
}

int process_log(const log_source& source, log_position& position, bool track_mtime, int* incomplete,
                log_reading& reading, std::string* error) {
    const char* filename = source.filename;
    uint64_t* lastlogsize = &position.lastlogsize;
    int* mtime = track_mtime ? &position.mtime : nullptr;
    unsigned char* start_at_end = &position.start_at_end;
    log_write(LOG_LEVEL_DEBUG, "In %s() filename:'%s' lastlogsize:%" PRIu64 " mtime:%d", "process_log", filename,
              *lastlogsize, mtime != nullptr ? *mtime : 0);
    int ret = FAIL;
    kvr_stat_t status;
    bool held = source.fd != -1;
    if ((held ? file_status(source.fd, &status) : stat_utf8(filename, &status)) != 0) {
        *error = format_string("Cannot obtain information for file \"%s\": %s", filename, errno_text(errno));
    } else {
        if (mtime != nullptr) *mtime = static_cast<int>(status.st_mtime);
        if (S_ISDIR(status.st_mode)) {
            // Not a file to read, whatever size the platform reports for it.
            *error = format_string("Cannot open file \"%s\": %s", filename, errno_text(EISDIR));
        } else if (static_cast<uint64_t>(status.st_size) == *lastlogsize) {
            // Already at the end: a start at the end is done, so that what is
            // written next is read and not skipped as old data.
            *start_at_end = 0;
            ret = SUCCEED;
        } else {
            int fd = held ? source.fd : open_log_file(filename, error);
            if (fd != -1 && !held && source.listed != nullptr && !is_open_file_of(fd, *source.listed, source.file_id_kind)) {
                file_close(fd);
                *source.replaced = true;
                ret = SUCCEED;
            } else if (fd != -1) {
                uint64_t size = static_cast<uint64_t>(status.st_size);
                kvr_stat_t now;
                if (!held && file_status(fd, &now) == 0) size = static_cast<uint64_t>(now.st_size);
                uint64_t start = *lastlogsize;
                if (*start_at_end == 1) {
                    start = size;
                    log_write(LOG_LEVEL_DEBUG, "skipping old data in filename:'%s' to lastlogsize:%" PRIu64,
                              filename, start);
                }
                if (size < start) start = 0;  // truncated or replaced: read it from the beginning
                if (file_seek(fd, static_cast<int64_t>(start), SEEK_SET) == -1) {
                    *error = format_string("Cannot set position to %" PRIu64 " in file \"%s\": %s", start, filename,
                                           errno_text(errno));
                } else {
                    *lastlogsize = start;
                    *start_at_end = 0;
                    record_reader reader{fd, lastlogsize, mtime, &position.in_long_record, incomplete, error, reading};
                    if (is_literal_pattern(reading.options.pattern)) reader.literal = reading.options.pattern;
                    if (reading.options.skip_before_match && records_read_as_they_are(reading.options.encoding))
                        reader.scan = single_expression(reading.options, &reader.scan_case_sensitive);
                    ret = reader.read_records() == 0 ? SUCCEED : FAIL;
                }
                if (held) {
                    // The holder closes it.
                } else if (source.opened != nullptr) {
                    *source.opened = fd;
                } else if (file_close(fd) != 0) {
                    *error = format_string("Cannot close file \"%s\": %s", filename, errno_text(errno));
                    ret = FAIL;
                }
            }
        }
    }
    log_write(LOG_LEVEL_DEBUG, "End of %s() filename:'%s' lastlogsize:%" PRIu64 " mtime:%d ret:%s", "process_log",
              filename, *lastlogsize, mtime != nullptr ? *mtime : 0, result_code_name(ret));
    return ret;
}
