// Reading one log file from a position: records split by the encoding's line ends,
// converted to UTF-8, matched against the item's pattern, and handed as values to a
// sink with the position just after each record. The position moves only over
// records that were dealt with, so reading resumes exactly where it stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kvrregexp/regexp.h"

// Bytes read at once; a record longer than this is analysed by its first part only.
constexpr size_t LOG_READ_BUFFER_SIZE = 256 * 1024;

// Where the values go: 0 when the value was stored, -1 when it was refused (the
// reading then stops before this record). Fields that a log file value does not
// carry are null. `lastlogsize` points to the position just after the record.
struct log_value_sink {
    int (*send)(void* context, const char* server, unsigned short port, const char* host, const char* key,
                const char* value, unsigned char state, const uint64_t* lastlogsize, const int* mtime,
                const unsigned long* timestamp, const char* source, const unsigned short* severity,
                const unsigned long* logeventid, unsigned char persistent) = nullptr;
    void* context = nullptr;
};

// Reads the new records of `filename` from *lastlogsize: 0, or -1 with *error set.
// `mtime`, when given, receives the file's modification time. `start_at_end` 1 starts
// at the end of the file (then cleared); `in_long_record` carries the skipping of a
// record longer than the buffer between calls; `incomplete` is 1 when the file ends
// with a record that has no line end yet. `analyse_budget` and `send_budget` count
// down the records analysed and the values sent.
int process_log(const char* filename, uint64_t* lastlogsize, int* mtime, unsigned char* start_at_end,
                int* in_long_record, int* incomplete, std::string* error, const char* encoding,
                const global_regexp_list* regexps, const char* pattern, const char* output_template,
                int* analyse_budget, int* send_budget, const log_value_sink& sink, const char* server,
                unsigned short port, const char* hostname, const char* key);
