// Reading one log file from a position: records split by the encoding's line ends,
// converted to UTF-8, matched against the item's pattern, and handed as values to a
// sink with the position just after each record. The position moves only over
// records that were dealt with, so reading resumes exactly where it stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kelvor_agent/logfiles/log_position.h"
#include "kvrbase/unique_handle.h"
#include "kvrcommon/encoding.h"
#include "kvrregexp/regexp.h"

// Bytes read at once; a record longer than this is analysed by its first part only.
constexpr size_t LOG_READ_BUFFER_SIZE = 256 * 1024;

// One matching record as the sink receives it.
struct log_record {
    const char* value = nullptr;
    uint64_t lastlogsize = 0;      // the position just after the record
    const int* mtime = nullptr;    // logrt: the file's modification time; log: null
};

// Where the values go: 0 when the value was stored, -1 when it was refused (the
// reading then stops before this record).
struct log_value_sink {
    int (*send)(void* context, const log_record& record) = nullptr;
    void* context = nullptr;
};

// How an item reads its records, fixed for the check.
struct log_read_options {
    const char* encoding = "";
    const global_regexp_list* regexps = nullptr;
    const char* pattern = "";
    const char* output_template = "";
    // Pass over the records before the first that may match, found by one scan of
    // the read, without splitting and matching them one by one (what is sent stays
    // the same; off: every record is matched alone).
    bool skip_before_match = true;
};

// One check's reading: its options, what it may still analyse and send, and the sink.
struct log_reading {
    log_read_options options;
    int analyse_budget = 0;
    int send_budget = 0;
    log_value_sink sink;
    // Keep the files read open between checks, at most this many in the agent.
    bool hold_files = false;
    int max_held_files = 0;
};

// The file process_log reads: by name, or through a descriptor kept open by the
// caller. `opened`, when given, receives the descriptor that process_log opened by
// name instead of its being closed (it stays -1 when nothing was opened).
struct log_source {
    const char* filename;
    int fd = -1;
    int* opened = nullptr;
    // When set, the file opened by name must have this entry's identifiers (of
    // the FILE_ID_KIND_* below): if a rotation put another file under the name
    // after it was listed, nothing is read and *replaced is set.
    const logfile_entry* listed = nullptr;
    int file_id_kind = 0;
    bool* replaced = nullptr;
    log_source(const char* name) : filename(name) {}  // NOLINT: a name is a source
};

// Reads the new records of the source from position.lastlogsize: 0, or -1 with
// *error set. With `track_mtime` position.mtime receives the file's modification
// time. position.start_at_end 1 starts at the end of the file (then cleared);
// position.in_long_record carries the skipping of a record longer than the buffer
// between calls; `incomplete` is 1 when the file ends with a record that has no
// line end yet. The reading's budgets count down the records analysed and the
// values sent.
int process_log(const log_source& source, log_position& position, bool track_mtime, int* incomplete,
                log_reading& reading, std::string* error);

// Opens a log file for reading, refusing what is not a regular file once it is
// open (a FIFO or device put in the file's place after its status was taken):
// a descriptor, or -1 with *error set.
int open_log_file(const char* filename, std::string* error);

// A descriptor of open_log_file, closed with file_close. Where a failed close
// is reported, the caller calls file_close(owner.release()) itself.
struct log_descriptor_traits {
    using type = int;
    static constexpr int invalid() { return -1; }
    static void close(int fd) { file_close(fd); }
};
using unique_log_descriptor = unique_handle<log_descriptor_traits>;
