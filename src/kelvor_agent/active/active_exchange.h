// One active checks thread's dialogue with its server: the "active checks"
// list request and the "agent data" upload, with the state they keep between
// calls. Everything here belongs to the thread that owns the context.
#pragma once

#include <cstdint>
#include <string>

#include "kelvor_agent/active/active_metrics.h"
#include "kelvor_agent/active/value_buffer.h"
#include "kvrregexp/regexp.h"

struct active_context {
    std::string host;  // the server
    uint16_t port = 0;
    active_metric_list list;
    global_regexp_list regexps;
    value_buffer buffer;
    int last_refresh_result = 0;
    // Until this second an item that only waits for the collector's samples
    // is checked again a second later instead of being reported.
    int64_t not_ready_retry_until = 0;
};

// The metric list, the regular expressions and, with `now`, the value buffer.
void init_active_metrics(active_context& ctx, int now);
void free_active_metrics(active_context& ctx);

int parse_list_of_checks(active_context& ctx, const char* text);
std::string build_active_checks_request();

int refresh_active_checks(active_context& ctx);
int send_buffer(active_context& ctx);
int check_response(const char* text);

// Stores a value for the server (uploading first when the buffer is due): 0, or
// -1 when a persistent value cannot be stored now.
int process_value(active_context& ctx, const value_record& record);
