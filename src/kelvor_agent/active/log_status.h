// What each log item of the agent has read, for the agent.logs item: kept up
// by the active checks threads after every log check, read by any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct log_check_report {
    std::string key;   // as the server named the item
    std::string file;  // the file read last
    uint64_t position = 0;
    uint64_t sent = 0;     // lines handed to the buffer by this check
    uint64_t skipped = 0;  // lines read by this check that were not sent
};

// Adds one check's figures to the item's record; `owner` tells the active
// servers' threads apart (an item may be on the list of several).
void record_log_check(const void* owner, const log_check_report& report);

// Drops the records of `owner` whose key is not in `keys` (the items that
// left the server's list).
void keep_log_items(const void* owner, const std::vector<std::string>& keys);

// The JSON array of the records: "key", "file", "position", "size", "lag",
// "last_read", "sent", "skipped"; the size is the file's size now.
std::string log_items_json();
