// What a log or logrt item keeps between checks: the position in the file read
// last, the flags of the reader, and the list of files of the previous check that
// the rotation tracking maps the next list onto.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One file of an item's list as the rotation tracking keeps it between checks.
struct logfile_entry {
    std::string filename;
    int mtime = 0;
    int md5size = -1;  // leading bytes hashed, at most 512; -1 until computed
    int seq = 0;       // order in which the file was dealt with; 0 = not yet
    int recheck = 0;   // 1: the last check saw mtime change without growth and waited
    int incomplete = 0;
    uint64_t dev = 0;
    uint64_t ino_lo = 0;
    uint64_t ino_hi = 0;
    uint64_t size = 0;
    uint64_t processed_size = 0;
    unsigned char md5buf[16] = {};
};

struct log_position {
    uint64_t lastlogsize = 0;  // first byte not yet dealt with in the file read last
    int mtime = 0;             // logrt: modification time of the file read last
    unsigned char start_at_end = 0;
    int in_long_record = 0;  // 1 while the rest of a record longer than the buffer is skipped
    int file_id_kind = 0;
    int error_count = 0;
    std::vector<logfile_entry> logfiles;
};
