#include "kelvor_agent/active/eventlog_check.h"

#include <cinttypes>
#include <cstring>
#include <string>

#include "kelvor_agent/agent_config.h"
#include "kvrlog/log.h"
#include "kvrsysinfo/item_key.h"

namespace {

constexpr size_t PARAM_SIZE = 2048;

struct eventlog_params {
    std::string name, message, severity, source, event_id;
    int maxlines = 0;
};

std::string param(const char* params, int n) {
    char buffer[PARAM_SIZE];
    if (copy_key_param(params, n, buffer, sizeof(buffer)) != 0) return "";
    return buffer;
}

// The seven parameters; false for any fault.
bool parse_params(const active_metric& metric, eventlog_params& out, unsigned char& start_at_end) {
    char params[PARAM_SIZE];
    if (split_item_key_fixed(metric.key.c_str(), nullptr, 0, params, sizeof(params)) != 2) return false;
    int count = count_key_params(params);
    if (count == 0 || count > 7) return false;
    char buffer[PARAM_SIZE];
    if (copy_key_param(params, 1, buffer, sizeof(buffer)) != 0 || buffer[0] == '\0') return false;
    out.name = buffer;
    out.message = param(params, 2);
    out.severity = param(params, 3);
    out.source = param(params, 4);
    out.event_id = param(params, 5);
    std::string maxlines = param(params, 6);
    if (maxlines.empty()) {
        out.maxlines = agent_config().max_lines_per_second;
    } else {
        if (maxlines.size() > 4 || maxlines.find_first_not_of("0123456789") != std::string::npos) return false;
        out.maxlines = std::stoi(maxlines);
        if (out.maxlines < 1 || out.maxlines > 1000) return false;
    }
    std::string mode = param(params, 7);
    if (mode.empty() || mode == "all")
        start_at_end = 0;
    else if (mode != "skip")
        return false;
    return true;
}

void report_failure(active_context& ctx, active_metric& metric) {
    metric.state = 1;
    log_write(LOG_LEVEL_WARNING, "active check \"%s\" is not supported", metric.key.c_str());
    value_fields fields;
    fields.lastlogsize = metric.lastlogsize;
    process_value(ctx, {.host = agent_config().hostname.value_or(""), .key = metric.key_orig,
                        .value = "KVR_NOTSUPPORTED", .state = 1, .fields = fields});
}

enum class event_outcome { next, stop, refused };

// One check's way through the log: the position reached, and what it has sent
// and analysed against its budgets.
struct eventlog_scan {
    uint64_t lastlogsize = 0;
    int send_count = 0;
    int analyse_count = 0;
};

// Filters and stores one event; counts the budgets.
event_outcome take_event(active_context& ctx, active_metric& metric, const eventlog_params& p,
                         const eventlog_event& event, int severity, eventlog_scan& scan) {
    std::string event_id = std::to_string(static_cast<unsigned long>(event.event_id));
    const char* severity_name = eventlog_severity_name(severity);
    bool match = regex_match_ex(ctx.regexps, event.message->c_str(), p.message.c_str(), 1) == 0 &&
                 regex_match_ex(ctx.regexps, severity_name, p.severity.c_str(), 0) == 0 &&
                 regex_match_ex(ctx.regexps, event.source.c_str(), p.source.c_str(), 0) == 0 &&
                 regex_match_ex(ctx.regexps, event_id.c_str(), p.event_id.c_str(), 1) == 0;
    if (match) {
        value_fields fields;
        fields.lastlogsize = scan.lastlogsize;
        fields.timestamp = event.timestamp;
        fields.source = event.source;
        fields.severity = severity;
        fields.event_id = static_cast<int>(event.event_id);
        if (process_value(ctx, {.host = agent_config().hostname.value_or(""), .key = metric.key_orig,
                                .value = *event.message, .fields = fields, .persistent = true}) != 0)
            return event_outcome::refused;
        ++scan.send_count;
    }
    ++scan.analyse_count;
    metric.lastlogsize = scan.lastlogsize;
    int limit = p.maxlines * metric.refresh;
    if (scan.send_count >= limit || scan.analyse_count >= 4 * limit) return event_outcome::stop;
    return event_outcome::next;
}

}  // namespace

eventlog_readers system_eventlog_readers() {
    eventlog_readers readers;
    readers.classic = eventlog_use_classic();
    return readers;
}

bool process_eventlog_check(active_context& ctx, active_metric& metric, const eventlog_readers& readers) {
    eventlog_params p;
    if (!parse_params(metric, p, metric.start_at_end)) {
        report_failure(ctx, metric);
        return true;
    }
    eventlog_scan scan;
    scan.lastlogsize = metric.lastlogsize;
    if (readers.classic) {
        std::unique_ptr<classic_eventlog_source> log = readers.make_classic();
        if (!log) {
            report_failure(ctx, metric);
            return true;
        }
        for (;;) {
            eventlog_event event;
            if (process_eventlog(*log, p.name, scan.lastlogsize, event, metric.start_at_end) != 0) {
                report_failure(ctx, metric);
                return true;
            }
            metric.start_at_end = 0;
            if (!event.message) {
                metric.lastlogsize = scan.lastlogsize;
                return true;
            }
            switch (take_event(ctx, metric, p, event, classic_severity_code(event.severity), scan)) {
                case event_outcome::refused: return false;
                case event_outcome::stop: return true;
                case event_outcome::next: break;
            }
        }
    }
    eventlog6_session session;
    session.source = readers.make_eventlog6();
    if (!session.source) {
        log_write(LOG_LEVEL_WARNING, "failed to process eventlog");
        report_failure(ctx, metric);
        return true;
    }
    if (initialize_eventlog6(session, p.name, scan.lastlogsize) != 0) {
        finalize_eventlog6(session);
        report_failure(ctx, metric);
        return true;
    }
    for (;;) {
        eventlog_event event;
        if (process_eventlog6(session, p.name, scan.lastlogsize, event, metric.start_at_end) != 0) {
            finalize_eventlog6(session);
            report_failure(ctx, metric);
            return true;
        }
        metric.start_at_end = 0;
        if (!event.message) {
            metric.lastlogsize = scan.lastlogsize;
            break;
        }
        event_outcome outcome =
            take_event(ctx, metric, p, event, eventlog6_severity_code(event.severity, event.keywords), scan);
        if (outcome == event_outcome::refused) {
            finalize_eventlog6(session);
            return false;
        }
        if (outcome == event_outcome::stop) break;
    }
    finalize_eventlog6(session);
    return true;
}
