#include "kelvor_agent/active/active_metrics.h"

#include <cinttypes>

#include "kvrlog/log.h"

void disable_all_metrics(active_metric_list& list) {
    log_write(LOG_LEVEL_DEBUG, "In disable_all_metrics()");
    for (active_metric& metric : list.metrics) metric.state = 1;
}

namespace {

size_t key_hash(const std::string& key_orig) { return std::hash<std::string>{}(key_orig); }

active_metric* find_record(active_metric_list& list, const std::string& key_orig, size_t hash) {
    // The first record in array order, as a walk of the list would find it.
    active_metric* found = nullptr;
    auto range = list.index.equal_range(hash);
    for (auto it = range.first; it != range.second; ++it) {
        size_t i = it->second;
        if (i < list.metrics.size() && list.metrics[i].key_orig == key_orig &&
            (found == nullptr || &list.metrics[i] < found))
            found = &list.metrics[i];
    }
    return found;
}

}  // namespace

void clear_active_metric_list(active_metric_list& list) {
    list.metrics.clear();
    list.index.clear();
}

int add_check(active_metric_list& list, const std::string& key, const std::string& key_orig, int refresh,
              uint64_t lastlogsize, int mtime) {
    log_write(LOG_LEVEL_DEBUG, "In %s() key:'%s' refresh:%d lastlogsize:%" PRIu64 " mtime:%d", "add_check",
              key.c_str(), refresh, lastlogsize, mtime);
    size_t hash = key_hash(key_orig);
    if (active_metric* found = find_record(list, key_orig, hash)) {
        active_metric& metric = *found;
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
        return 0;
    }
    if (list.metrics.size() >= list.limit) {
        log_write(LOG_LEVEL_DEBUG, "End of %s(): the list holds %" PRIu64 " records", "add_check",
                  static_cast<uint64_t>(list.limit));
        return -1;
    }
    active_metric metric;
    metric.key = key;
    metric.key_orig = key_orig;
    metric.refresh = refresh;
    metric.lastlogsize = lastlogsize;
    metric.mtime = mtime;
    metric.start_at_end = lastlogsize == 0 ? 1 : 0;
    list.index.emplace(hash, list.metrics.size());
    list.metrics.push_back(std::move(metric));
    log_write(LOG_LEVEL_DEBUG, "End of %s()", "add_check");
    return 0;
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
