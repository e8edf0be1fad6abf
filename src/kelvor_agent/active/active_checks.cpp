#include "kelvor_agent/active/active_checks.h"

#include <algorithm>
#include <cstdint>

#include "kelvor_agent/active/active_logs.h"
#include "kelvor_agent/active/eventlog_check.h"
#include "kelvor_agent/active/log_status.h"
#include "kelvor_agent/agent_config.h"
#include "kelvor_agent/selfmon.h"
#include "kelvor_agent/thread_args.h"
#include "kvrcommon/clock.h"
#include "kvrcounters/perfstat.h"
#include "kvrcounters/stats.h"
#include "kvrlog/log.h"
#include "kvrsysinfo/common/proc.h"
#include "kvrsysinfo/cpu_items.h"
#include "kvrsysinfo/sysinfo.h"
#include "threads/threads.h"

namespace {

// The clock of the values' timestamps: a pass that starts in a second stamps
// its values with that second. The schedule is kept in 64 bits.
int64_t now_seconds() {
    timestamp ts;
    get_unique_timestamp(&ts);
    return ts.sec;
}

bool buffer_half_persistent(const active_context& ctx) {
    return ctx.buffer.persistent_count >= static_cast<int>(ctx.buffer.capacity / 2);
}

void report_not_supported(active_context& ctx, active_metric& metric, const std::string& reason,
                          const value_fields& fields) {
    metric.state = 1;
    log_write(LOG_LEVEL_WARNING, "active check \"%s\" is not supported: %s", metric.key.c_str(), reason.c_str());
    process_value(ctx, {.host = agent_config().hostname.value_or(""), .key = metric.key_orig, .value = reason, .state = 1,
                       .fields = fields});
}

// The CPU counters give their first value about two seconds after the start;
// reporting "not ready" before would make the server switch the item off and
// on at every start. Past this bound the item's answer is sent as it is.
constexpr int NOT_READY_RETRY_SECONDS = 60;

// The answer of an item that only waits for the collector: the counters lack
// their second sample, or the collector thread has not yet registered them
// (an active check can come first on a busy machine).
bool waits_for_collector(const std::string& message) {
    if (message == PERF_COUNTER_NOT_READY) return true;
    return (message == CPU_COLLECTOR_NOT_STARTED || message == CPU_DISCOVERY_NOT_STARTED) &&
           cpu_collector_is_starting();
}

// False when the item is to be checked again in a second instead.
bool process_ordinary(active_context& ctx, active_metric& metric, int64_t now) {
    item_result result;
    if (process_item(metric.key.c_str(), 0, result) == SUCCEED) {
        if (const std::string* text = get_result_text(result)) {
            log_write(LOG_LEVEL_DEBUG, "for key [%s] received value [%s]", metric.key.c_str(), text->c_str());
            process_value(ctx, {.host = agent_config().hostname.value_or(""), .key = metric.key_orig, .value = *text});
        }
        return true;
    }
    const std::string* message = get_result_message(result);
    if (message != nullptr && waits_for_collector(*message) && now < ctx.not_ready_retry_until) {
        log_write(LOG_LEVEL_DEBUG, "active check \"%s\" is not ready yet", metric.key.c_str());
        return false;
    }
    report_not_supported(ctx, metric, message != nullptr ? *message : "Unknown error.", {});
    return true;
}

// Sleeps until the given second begins, at most one second: a fixed second
// after each pass would let the schedule slip by the length of the pass.
void sleep_until(int64_t due) {
    timestamp now;
    get_unique_timestamp(&now);
    int64_t left = (due - now.sec) * 1000 - now.ns / 1000000;
    if (left <= 0) return;
    kvr_sleep_alertable(static_cast<unsigned>(std::min<int64_t>(left, 1000)));
}

}  // namespace

void process_active_checks(active_context& ctx) {
    log_write(LOG_LEVEL_DEBUG, "In %s() server:'%s' port:%hu)", "process_active_checks", ctx.host.c_str(), ctx.port);
    const int64_t now = now_seconds();
    // The process items due together walk the processes once.
    process_walk_share processes;
    // Storing a value may upload, but never changes the list, so indexes stay valid.
    for (size_t i = 0; i < ctx.list.metrics.size() && agent_running.load() == 1; ++i) {
        active_metric& metric = ctx.list.metrics[i];
        if (metric.state != 0) metric.log.held.clear();  // no longer checked: its files are closed
        if (metric.state != 0 || metric.nextcheck > now) continue;
        if (metric.key.rfind("log[", 0) == 0 || metric.key.rfind("logrt[", 0) == 0) {
            process_log_check(ctx, metric, metric.key.rfind("logrt[", 0) == 0 ? 1 : 0,
                              agent_config().max_lines_per_second, agent_config().hostname.value_or(""));
        } else if (metric.key.rfind("eventlog[", 0) == 0) {
            // A refused value ends the pass: the item keeps its position and its turn.
            if (!process_eventlog_check(ctx, metric, system_eventlog_readers())) break;
        } else if (!process_ordinary(ctx, metric, now)) {
            metric.nextcheck = now + 1;
            continue;
        }
        // Counted from the pass's start: an item reached after the second has
        // turned is still due again one interval after the pass began.
        metric.nextcheck = now + metric.refresh;
    }
    log_write(LOG_LEVEL_DEBUG, "End of %s()", "process_active_checks");
}

namespace {

// agent.logs reports the log items of the current lists only.
void forget_departed_log_items(const active_context& ctx) {
    std::vector<std::string> keys;
    for (const active_metric& metric : ctx.list.metrics)
        if (metric.state == 0) keys.push_back(metric.key_orig);
    keep_log_items(&ctx, keys);
}

}  // namespace

void run_active_checks(active_context& ctx) {
    init_active_metrics(ctx, static_cast<int>(now_seconds()));
    ctx.not_ready_retry_until = now_seconds() + NOT_READY_RETRY_SECONDS;
    int64_t nextsend = 0, nextrefresh = 0, nextcheck = 0;
    while (agent_running.load() == 1) {
        const int64_t now = now_seconds();
        if (now >= nextsend) {
            send_buffer(ctx);
            nextsend = now + 1;
        }
        if (now >= nextrefresh) {
            nextrefresh = now + (refresh_active_checks(ctx) == -1 ? 60 : live_config()->refresh_active_checks);
            forget_departed_log_items(ctx);
            // Items the new list brought in are due at once.
            const int64_t min = get_min_nextcheck(ctx.list);
            if (min != -1) nextcheck = std::min(nextcheck, min);
        }
        if (now >= nextcheck && !buffer_half_persistent(ctx)) {
            process_active_checks(ctx);
            if (!buffer_half_persistent(ctx)) {
                const int64_t min = get_min_nextcheck(ctx.list);
                nextcheck = min == -1 ? now_seconds() + 60 : min;
            }
            continue;
        }
        int64_t due = std::min(nextsend, nextrefresh);
        if (!buffer_half_persistent(ctx)) due = std::min(due, nextcheck);
        sleep_until(due);
    }
    free_active_metrics(ctx);
    agent_running = 0;
}

unsigned active_checks_thread(void* argument) {
    active_context ctx;
    {
        std::unique_ptr<thread_args> args = take_thread_args(argument);
        log_write(LOG_LEVEL_INFORMATION, "%s #%d started [%s #%d]", KVR_PROGRAM_TYPE_NAME, args->thread_number,
                  process_type_name(args->process_type), args->kind_number);
        const active_server* server = static_cast<const active_server*>(args->args);
        ctx.host = server->host;
        ctx.port = server->port;
    }
    run_active_checks(ctx);
    return 0;
}
