// The list of checks one active checks thread received from its server, the
// parsing of the server's answer into it, and the scheduling rules.
#pragma once

#include <cstdint>
#include <string>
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

struct active_metric_list {
    std::vector<active_metric> metrics;
};

void disable_all_metrics(active_metric_list& list);
void add_check(active_metric_list& list, const std::string& key, const std::string& key_orig, int refresh,
               uint64_t lastlogsize, int mtime);
// The smallest nextcheck of the active records, or -1 when none is active.
int64_t get_min_nextcheck(const active_metric_list& list);
