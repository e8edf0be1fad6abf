// What a log or logrt item keeps between checks: the position in the file read
// last, the flags of the reader, and the list of files of the previous check that
// the rotation tracking maps the next list onto.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <utility>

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

// A log file descriptor kept open between checks, and its place in the agent-wide
// count of such descriptors: closed and uncounted once, by its owner.
class held_descriptor {
public:
    held_descriptor() = default;
    // Takes `fd` when fewer than `max_held` descriptors are held in the agent;
    // otherwise closes it, warns (once until the count drops again) and stays empty.
    held_descriptor(int fd, int max_held, const std::string& filename);
    held_descriptor(held_descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    held_descriptor& operator=(held_descriptor&& other) noexcept;
    held_descriptor(const held_descriptor&) = delete;
    held_descriptor& operator=(const held_descriptor&) = delete;
    ~held_descriptor() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ != -1; }
    void reset();

    // Descriptors held in the whole agent now.
    static int count();

private:
    int fd_ = -1;
};

// A file kept open between checks, so that what was appended to it before it was
// renamed away or removed can still be read through it.
struct held_log_file {
    held_descriptor fd;
    uint64_t dev = 0, ino_lo = 0, ino_hi = 0;  // from the descriptor itself
    std::string filename;                      // the name it was last listed under
    uint64_t processed_size = 0;
    int in_long_record = 0;
    int incomplete = 0;
    uint64_t size_seen = 0;  // its size when last looked at
    int64_t active_at = 0;   // steady seconds when it last grew or was opened
    bool read_last = false;  // the file the item's position belongs to
};

struct log_position {
    uint64_t lastlogsize = 0;  // first byte not yet dealt with in the file read last
    int mtime = 0;             // logrt: modification time of the file read last
    unsigned char start_at_end = 0;
    int in_long_record = 0;  // 1 while the rest of a record longer than the buffer is skipped
    int file_id_kind = 0;
    int error_count = 0;
    std::vector<logfile_entry> logfiles;
    // The files kept open: the file read last, and rotated files until they have
    // been read to their end.
    std::vector<held_log_file> held;
};
