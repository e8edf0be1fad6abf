// The list of checks one active checks thread received from its server, the
// parsing of the server's answer into it, and the scheduling rules.
#pragma once

#include <cstdint>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

// One file of a log or logrt item's list, as the rotation tracking keeps it
// between checks (kelvor_agent/logfiles/logrt.h).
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

struct active_metric {
    std::string key;       // the key to evaluate, after alias resolution
    std::string key_orig;  // the key as the server named it: the record's identity
    uint64_t lastlogsize = 0;
    int refresh = 0;
    int nextcheck = 0;
    int mtime = 0;
    unsigned char start_at_end = 0;
    unsigned char state = 0;  // 0 active, 1 not active
    int in_long_record = 0;
    int file_id_kind = 0;
    int error_count = 0;
    std::vector<logfile_entry> logfiles;
};

// Records one server's list may hold. Records are never removed while the
// thread runs, so this also bounds a server that renames its items.
constexpr size_t MAX_ACTIVE_CHECKS = 1000000;

struct active_metric_list {
    std::vector<active_metric> metrics;
    // The hash of each record's key_orig to its position in `metrics`.
    std::unordered_multimap<size_t, size_t> index;
    size_t limit = MAX_ACTIVE_CHECKS;
};

void clear_active_metric_list(active_metric_list& list);
void disable_all_metrics(active_metric_list& list);
// 0, or -1 when the key_orig is new and the list holds `limit` records already
// (nothing is added).
int add_check(active_metric_list& list, const std::string& key, const std::string& key_orig, int refresh,
              uint64_t lastlogsize, int mtime);
// The smallest nextcheck of the active records, or -1 when none is active.
int get_min_nextcheck(const active_metric_list& list);
