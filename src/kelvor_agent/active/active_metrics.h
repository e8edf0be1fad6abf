// The list of checks one active checks thread received from its server, the
// parsing of the server's answer into it, and the scheduling rules.
#pragma once

#include <cstdint>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelvor_agent/logfiles/log_position.h"

struct active_metric {
    std::string key;       // the key to evaluate, after alias resolution
    std::string key_orig;  // the key as the server named it: the record's identity
    uint64_t lastlogsize = 0;
    int refresh = 0;
    int64_t nextcheck = 0;  // seconds; 64 bits so that now + refresh cannot wrap
    int mtime = 0;
    unsigned char start_at_end = 0;
    unsigned char state = 0;  // 0 active, 1 not active
    // The log items' own state; lastlogsize, mtime and start_at_end above are
    // shared with the event log items and the server's list.
    log_position log;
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
int64_t get_min_nextcheck(const active_metric_list& list);
