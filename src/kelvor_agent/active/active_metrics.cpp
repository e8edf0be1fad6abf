#include "kelvor_agent/active/active_metrics.h"

#include <cinttypes>

#include "kvrlog/log.h"

void disable_all_metrics(active_metric_list& list) {
    log_write(LOG_LEVEL_DEBUG, "In disable_all_metrics()");
    for (active_metric& metric : list.metrics) metric.state = 1;
}

void add_check(active_metric_list& list, const std::string& key, const std::string& key_orig, int refresh,
               uint64_t lastlogsize, int mtime) {
    log_write(LOG_LEVEL_DEBUG, "In %s() key:'%s' refresh:%d lastlogsize:%" PRIu64 " mtime:%d", "add_check",
              key.c_str(), refresh, lastlogsize, mtime);
    for (active_metric& metric : list.metrics) {
        if (metric.key_orig != key_orig) continue;
        if (metric.key != key) {
            // The alias or the server's key changed: the log starts over from the server's position.
            metric.key = key;
            metric.lastlogsize = lastlogsize;
            metric.mtime = mtime;
            metric.log = log_position{};
        }
        if (metric.refresh != refresh) {
            metric.refresh = refresh;
            metric.nextcheck = 0;
        }
        metric.state = 0;
        log_write(LOG_LEVEL_DEBUG, "End of %s()", "add_check");
        return;
    }
    active_metric metric;
    metric.key = key;
    metric.key_orig = key_orig;
    metric.refresh = refresh;
    metric.lastlogsize = lastlogsize;
    metric.mtime = mtime;
    metric.start_at_end = lastlogsize == 0 ? 1 : 0;
    list.metrics.push_back(std::move(metric));
    log_write(LOG_LEVEL_DEBUG, "End of %s()", "add_check");
}

int64_t get_min_nextcheck(const active_metric_list& list) {
    log_write(LOG_LEVEL_DEBUG, "In get_min_nextcheck()");
    int64_t min = -1;
    for (const active_metric& metric : list.metrics) {
        if (metric.state != 0) continue;
        if (min == -1 || metric.nextcheck < min) min = metric.nextcheck;
    }
    return min;
}
