// The performance counter registry. One mutex
// guards the list, every entry and the shared query; the collector holds it
// for a whole pass. One-shot measurements run outside it, on their own query.
#include "kvrcounters/perfstat.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>

#include "kvrbase/common.h"
#include "kvrbase/str.h"
#include "kvrcommon/alias.h"
#include "kvrlog/log.h"
#include "threads/threads.h"

namespace {

struct perf_collector {
    perf_query query = nullptr;
    bool running = false;
    time_t next_retry = 0;
    kvr_mutex mutex;
};

perf_collector collector;

time_t system_clock() { return time(nullptr); }
perf_clock clock_now = system_clock;

const char* not_started = "Performance collector is not started.";

// The entries in the order they were added: the list's head is the last one,
// and each entry's `next` points at the one before it here. The indexes let a
// request find its entry without walking a list that may be long.
std::vector<std::unique_ptr<perf_counter_entry>> owners;
std::unordered_map<std::string, std::vector<perf_counter_entry*>> by_path;  // newest first
std::unordered_map<std::string, perf_counter_entry*> by_name;
std::unordered_set<const perf_counter_entry*> listed;
size_t requested_count = 0;
time_t next_idle_sweep = 0;
time_t last_full_sweep = 0;

constexpr int IDLE_SWEEP_SECONDS = 60;

class registry_lock {
public:
    registry_lock() { KVR_MUTEX_LOCK(&collector.mutex); }
    ~registry_lock() { KVR_MUTEX_UNLOCK(&collector.mutex); }
    registry_lock(const registry_lock&) = delete;
    registry_lock& operator=(const registry_lock&) = delete;
};

perf_counter_entry* head() { return owners.empty() ? nullptr : owners.back().get(); }

// Whether an entry is still registered. A reader may hold a collector entry
// that the collector drops while it stops; such a pointer is only compared,
// never followed.
bool is_listed(const perf_counter_entry* entry) { return listed.count(entry) != 0; }

perf_counter_entry* newest_with_path(const std::string& path) {
    auto it = by_path.find(path);
    return it == by_path.end() ? nullptr : it->second.front();
}

perf_counter_entry* link_entry(std::unique_ptr<perf_counter_entry> entry) {
    perf_counter_entry* e = entry.get();
    e->next = head();
    owners.push_back(std::move(entry));
    std::vector<perf_counter_entry*>& same_path = by_path[e->counter_path];
    same_path.insert(same_path.begin(), e);
    if (e->name) by_name.emplace(*e->name, e);
    listed.insert(e);
    if (e->requested) ++requested_count;
    return e;
}

// Takes an entry out of the indexes and the shared query; the caller unlinks
// it from `owners`.
void forget_entry(perf_counter_entry* e) {
    auto it = by_path.find(e->counter_path);
    if (it != by_path.end()) {
        std::vector<perf_counter_entry*>& same_path = it->second;
        same_path.erase(std::remove(same_path.begin(), same_path.end(), e), same_path.end());
        if (same_path.empty()) by_path.erase(it);
    }
    if (e->name) {
        auto named = by_name.find(*e->name);
        if (named != by_name.end() && named->second == e) by_name.erase(named);
    }
    listed.erase(e);
    if (e->requested) --requested_count;
    if (e->pdh_counter) remove_pdh_counter(e->pdh_counter);
    e->pdh_counter = nullptr;
}

void drop_entry(perf_counter_entry* entry) {
    for (size_t i = owners.size(); i-- > 0;) {
        if (owners[i].get() != entry) continue;
        // owners[i + 1] is the entry before it in list order (newer).
        if (i + 1 < owners.size()) owners[i + 1]->next = entry->next;
        forget_entry(entry);
        owners.erase(owners.begin() + static_cast<std::ptrdiff_t>(i));
        return;
    }
}

// Drops every requested entry that no request has named for the idle time.
// A clock that went back counts as a request now, so nothing lives for ever.
void drop_idle_entries(time_t now) {
    last_full_sweep = now;
    bool dropped = false;
    for (std::unique_ptr<perf_counter_entry>& owner : owners) {
        perf_counter_entry* e = owner.get();
        if (!e->requested) continue;
        if (now < e->last_requested) e->last_requested = now;
        if (now - e->last_requested < PERF_REQUESTED_IDLE_SECONDS) continue;
        log_write(LOG_LEVEL_DEBUG, "dropping performance counter '%s': not requested for %d seconds",
                  e->counter_path.c_str(), PERF_REQUESTED_IDLE_SECONDS);
        forget_entry(e);
        owner.reset();
        dropped = true;
    }
    if (!dropped) return;
    owners.erase(std::remove(owners.begin(), owners.end(), nullptr), owners.end());
    for (size_t i = 0; i < owners.size(); ++i) owners[i]->next = i == 0 ? nullptr : owners[i - 1].get();
}

void deactivate_perf_counter(perf_counter_entry* entry) {
    log_write(LOG_LEVEL_DEBUG, "deactivate_perf_counter() counterpath:'%s'", entry->counter_path.c_str());
    entry->newest = -1;
    entry->state = COUNTER_UNSUPPORTED;
    entry->filled = 0;
    entry->older_sample = 0;
    entry->running_sum = 0;
}

void store_value(perf_counter_entry* entry, double value) {
    entry->state = COUNTER_READY;
    entry->newest = (entry->newest + 1) % entry->ring_size;
    double& slot = entry->ring[static_cast<size_t>(entry->newest)];
    if (entry->filled == entry->ring_size) entry->running_sum -= slot;
    slot = value;
    entry->running_sum += value;
    if (entry->filled < entry->ring_size) ++entry->filled;
}

void sample_entry(perf_counter_entry* entry) {
    int s = entry->older_sample;
    if (read_raw_counter_value("collect_perfstat", entry->counter_path.c_str(), entry->pdh_counter,
                               &entry->raw_samples[s]) != 0) {
        deactivate_perf_counter(entry);
        return;
    }
    entry->older_sample ^= 1;
    const perf_raw_counter* previous =
        entry->state == COUNTER_ADDED ? nullptr : &entry->raw_samples[entry->older_sample];
    double value = 0;
    perf_status outcome = calculate_counter_value(entry->pdh_counter, &entry->raw_samples[s], previous, &value);
    if (previous == nullptr && first_sample_awaits_second(outcome)) {
        entry->state = COUNTER_AWAITING_SECOND;
        return;
    }
    switch (outcome) {
        case 0: store_value(entry, value); break;
        case PDH_CSTATUS_INVALID_DATA: entry->state = COUNTER_AWAITING_SECOND; break;
        case PDH_CALC_NEGATIVE_DENOMINATOR:
            log_write(LOG_LEVEL_DEBUG, "PDH_CALC_NEGATIVE_DENOMINATOR error occurred in counterpath '%s'. Value ignored",
                      entry->counter_path.c_str());
            break;
        case PDH_CALC_NEGATIVE_VALUE:
            log_write(LOG_LEVEL_DEBUG, "PDH_CALC_NEGATIVE_VALUE error occurred in counterpath '%s'. Value ignored",
                      entry->counter_path.c_str());
            break;
        default:
            log_write(LOG_LEVEL_WARNING, "cannot calculate performance counter value \"%s\": %s",
                      entry->counter_path.c_str(), perf_error_text(outcome).c_str());
            deactivate_perf_counter(entry);
            break;
    }
}

}  // namespace

perf_clock set_perf_clock(perf_clock clock) {
    perf_clock previous = clock_now;
    clock_now = clock ? clock : system_clock;
    return previous;
}

perf_counter_entry* perf_counter_list_head() { return head(); }

bool perf_collector_is_running() { return collector.running; }

int init_perf_collector(int with_mutex) {
    log_write(LOG_LEVEL_DEBUG, "In %s()", "init_perf_collector");
    std::string mutex_error;
    if (with_mutex && kvr_mutex_create(&collector.mutex, KVR_MUTEX_PERFSTAT, &mutex_error) != 1) {
        if (!mutex_error.empty()) print_error("%s", mutex_error.c_str());
        print_error("cannot create mutex for performance counters");
        exit(EXIT_FAILURE);
    }
    int rc = FAIL;
    if (open_pdh_query("init_perf_collector", &collector.query) == 0) {
        collector.running = true;
        collector.next_retry = clock_now() + PERF_RETRY_SECONDS;
        next_idle_sweep = clock_now() + IDLE_SWEEP_SECONDS;
        rc = SUCCEED;
    }
    log_write(LOG_LEVEL_DEBUG, "End of %s():%s", "init_perf_collector", rc == SUCCEED ? "SUCCEED" : "FAIL");
    return rc;
}

void close_perf_collector() {
    if (!collector.running) return;
    for (perf_counter_entry* e = head(); e; e = e->next) {
        if (e->pdh_counter) remove_pdh_counter(e->pdh_counter);
        e->pdh_counter = nullptr;
    }
    close_pdh_query(collector.query);
    collector.query = nullptr;
    collector.running = false;
    clear_perf_counter_list();
    kvr_mutex_destroy(&collector.mutex, nullptr);
}

void clear_perf_counter_list() {
    registry_lock lock;
    owners.clear();
    by_path.clear();
    by_name.clear();
    listed.clear();
    requested_count = 0;
}

size_t requested_perf_counter_count() {
    registry_lock lock;
    return requested_count;
}

namespace {

perf_counter_entry* find_match(const char* name, const char* path, int interval) {
    if (name) {
        auto it = by_name.find(name);
        return it == by_name.end() ? nullptr : it->second;
    }
    auto it = by_path.find(path);
    if (it == by_path.end()) return nullptr;
    for (perf_counter_entry* e : it->second)
        if (e->ring_size == interval) return e;
    return nullptr;
}

// The registry's add. An entry for a request (`requested`) counts against the
// cap, and one whose path the platform refused is not kept at all: it would
// only be retried for a peer that may never ask again.
perf_counter_entry* add_counter(const char* name, const char* path, int interval, bool requested,
                                std::string* error) {
    log_write(LOG_LEVEL_DEBUG, "In %s() counter:'%s' interval:%d", "add_perf_counter", path, interval);
    perf_counter_entry* result = nullptr;
    {
        registry_lock lock;
        if (!collector.running) {
            *error = not_started;
        } else if ((result = find_match(name, path, interval)) != nullptr) {
            log_write(LOG_LEVEL_DEBUG, "%s() counter '%s' already exists", "add_perf_counter", path);
            // The collector or a PerfCounter line now shares it: it stays.
            if (!requested && result->requested) {
                result->requested = false;
                --requested_count;
            }
        } else {
            time_t now = clock_now();
            if (requested && requested_count >= PERF_MAX_REQUESTED_COUNTERS && now != last_full_sweep)
                drop_idle_entries(now);
            if (requested && requested_count >= PERF_MAX_REQUESTED_COUNTERS) {
                *error = format_string("Too many performance counters requested: the limit is %" PRIu64 ".",
                                       static_cast<uint64_t>(PERF_MAX_REQUESTED_COUNTERS));
            } else {
                // A ring is at least one value long, whatever a caller asks.
                if (interval < 1) interval = 1;
                auto entry = std::make_unique<perf_counter_entry>();
                if (name) entry->name = name;
                entry->counter_path = path;
                entry->ring_size = interval;
                entry->ring.assign(static_cast<size_t>(interval), 0.0);
                entry->requested = requested;
                entry->last_requested = now;
                perf_status status = add_pdh_counter("add_perf_counter", &entry->state, collector.query, path,
                                                     &entry->pdh_counter);
                bool accepted = status == 0 || status == PDH_CSTATUS_NO_INSTANCE;
                if (!accepted) *error = "Invalid performance counter format.";
                if (accepted || !requested) {
                    perf_counter_entry* added = link_entry(std::move(entry));
                    if (accepted) result = added;
                } else if (entry->pdh_counter) {
                    remove_pdh_counter(entry->pdh_counter);
                }
                std::string alias_error;
                if (name && add_alias(name, format_string("__UserPerfCounter[%s]", name), &alias_error) != 0) {
                    log_write(LOG_LEVEL_CRIT, "%s", alias_error.c_str());
                    exit(EXIT_FAILURE);
                }
            }
        }
    }
    log_write(LOG_LEVEL_DEBUG, "End of %s(): %s", "add_perf_counter", result ? "SUCCEED" : "FAIL");
    return result;
}

}  // namespace

perf_counter_entry* add_perf_counter(const char* name, const char* path, int interval, std::string* error) {
    return add_counter(name, path, interval, false, error);
}

void drop_perf_counter(perf_counter_entry* entry) {
    if (!entry) return;
    registry_lock lock;
    drop_entry(entry);
}

void collect_perfstat() {
    log_write(LOG_LEVEL_DEBUG, "In %s()", "collect_perfstat");
    registry_lock lock;
    if (collector.running && head()) {
        time_t now = clock_now();
        if (now >= next_idle_sweep || now < next_idle_sweep - IDLE_SWEEP_SECONDS) {
            drop_idle_entries(now);
            next_idle_sweep = now + IDLE_SWEEP_SECONDS;
        }
        if (now >= collector.next_retry) {
            for (perf_counter_entry* e = head(); e; e = e->next)
                if (e->state == COUNTER_UNSUPPORTED)
                    add_pdh_counter("collect_perfstat", &e->state, collector.query, e->counter_path.c_str(),
                                    &e->pdh_counter);
            collector.next_retry = now + PERF_RETRY_SECONDS;
        }
        perf_status status = perf_source().collect_query(collector.query);
        if (status != 0) {
            for (perf_counter_entry* e = head(); e; e = e->next)
                if (e->state != COUNTER_UNSUPPORTED) deactivate_perf_counter(e);
            log_write(LOG_LEVEL_DEBUG, "%s() call to PdhCollectQueryData() failed: %s", "collect_perfstat",
                      perf_error_text(status).c_str());
        } else {
            for (perf_counter_entry* e = head(); e; e = e->next)
                if (e->state != COUNTER_UNSUPPORTED) sample_entry(e);
        }
    }
    log_write(LOG_LEVEL_DEBUG, "End of %s()", "collect_perfstat");
}

double average_perf_counter_values(const perf_counter_entry* entry, int n) {
    if (entry->state != COUNTER_READY || n > entry->ring_size || n < 1) return 0;
    if (n == entry->ring_size) return entry->running_sum / entry->filled;
    int m = n < entry->filled ? n : entry->filled;
    double sum = 0;
    int i = entry->newest;
    for (int k = 0; k < m; ++k) {
        sum += entry->ring[static_cast<size_t>(i)];
        i = i == 0 ? entry->ring_size - 1 : i - 1;
    }
    return sum / m;
}

void grow_perf_counter_ring(perf_counter_entry* entry, int n) {
    if (n <= entry->ring_size) return;
    size_t old_size = static_cast<size_t>(entry->ring_size);
    size_t added = static_cast<size_t>(n) - old_size;
    entry->ring.resize(static_cast<size_t>(n), 0.0);
    // The older part of a ring that has wrapped (after `newest`) moves to the
    // end, keeping its order, so that walking back from `newest` still meets
    // the values in age order.
    if (entry->newest >= 0) {
        size_t first_old = static_cast<size_t>(entry->newest) + 1;
        for (size_t i = old_size; i-- > first_old;) entry->ring[i + added] = entry->ring[i];
        for (size_t i = first_old; i < first_old + added && i < static_cast<size_t>(n); ++i) entry->ring[i] = 0;
    }
    entry->ring_size = n;
}

int get_perf_counter_value(perf_counter_entry* entry, int interval, double* value, std::string* error) {
    int rc = FAIL;
    {
        registry_lock lock;
        log_write(LOG_LEVEL_DEBUG, "In %s() path:%s interval:%d", "get_perf_counter_value",
                  is_listed(entry) ? entry->counter_path.c_str() : "", interval);
        if (!collector.running) {
            *error = not_started;
        } else if (!is_listed(entry) || entry->state != COUNTER_READY) {
            *error = PERF_COUNTER_NOT_READY;
        } else {
            *value = average_perf_counter_values(entry, interval);
            rc = SUCCEED;
        }
    }
    log_write(LOG_LEVEL_DEBUG, "End of %s():%s", "get_perf_counter_value", rc == SUCCEED ? "SUCCEED" : "FAIL");
    return rc;
}

int get_perf_counter_value_by_path(const char* path, int interval, double* value, std::string* error) {
    log_write(LOG_LEVEL_DEBUG, "In %s() path:%s interval:%d", "get_perf_counter_value_by_path", path, interval);
    int rc = FAIL;
    bool measure = false;
    perf_counter_entry* added = nullptr;
    {
        registry_lock lock;
        if (!collector.running) {
            *error = not_started;
        } else if (perf_counter_entry* found = newest_with_path(path)) {
            if (found->requested) found->last_requested = clock_now();
            grow_perf_counter_ring(found, interval);
            if (found->state == COUNTER_READY) {
                *value = average_perf_counter_values(found, interval);
                rc = SUCCEED;
            } else {
                measure = true;
            }
        } else {
            added = add_counter(nullptr, path, interval, true, error);
            measure = added != nullptr;
        }
    }
    if (measure && compute_counter_value_once("get_perf_counter_value_by_path", path, value) == 0) rc = SUCCEED;
    if (added && rc != SUCCEED) {
        // Neither the platform nor the measurement took the path (a missing
        // instance): keep nothing for it, unless the collector got a sample meanwhile.
        registry_lock lock;
        if (is_listed(added) && added->requested && added->state == COUNTER_UNSUPPORTED) drop_entry(added);
    }
    log_write(LOG_LEVEL_DEBUG, "End of %s():%s", "get_perf_counter_value_by_path", rc == SUCCEED ? "SUCCEED" : "FAIL");
    return rc;
}

int get_perf_counter_value_by_name(const char* name, double* value, std::string* error) {
    log_write(LOG_LEVEL_DEBUG, "In %s() name:%s", "get_perf_counter_value_by_name", name);
    int rc = FAIL;
    std::string measure_path;
    {
        registry_lock lock;
        if (!collector.running) {
            *error = not_started;
        } else {
            auto named = by_name.find(name);
            perf_counter_entry* found = named == by_name.end() ? nullptr : named->second;
            if (!found) {
                *error = format_string("Unknown performance counter name: %s.", name);
            } else if (found->state == COUNTER_READY) {
                *value = average_perf_counter_values(found, found->ring_size);
                rc = SUCCEED;
            } else {
                measure_path = found->counter_path;
            }
        }
    }
    if (!measure_path.empty() &&
        compute_counter_value_once("get_perf_counter_value_by_name", measure_path.c_str(), value) == 0)
        rc = SUCCEED;
    log_write(LOG_LEVEL_DEBUG, "End of %s():%s", "get_perf_counter_value_by_name", rc == SUCCEED ? "SUCCEED" : "FAIL");
    return rc;
}

