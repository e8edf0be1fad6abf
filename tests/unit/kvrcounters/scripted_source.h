// A counter source whose counters follow a script: the seam through which the
// counter layer, the registry and the collector are tested on both targets.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kvrcounters/perfmon.h"

struct scripted_step {
    double value = 0;
    perf_status raw_status = 0;   // the sample's own status
    perf_status calc_status = 0;  // what the calculation returns
};

struct scripted_counter_def {
    bool rate = false;                // needs two samples
    bool instance_missing = false;    // refused by validation with NO_INSTANCE
    bool refused_at_validation = false;
    std::deque<scripted_step> steps;  // one per collection; the last repeats
    double next_value = 0;            // when no steps: this value, then + increment
    double increment = 0;
};

class scripted_source final : public perf_counter_source {
public:
    std::map<std::string, scripted_counter_def> counters;  // by path
    std::map<uint32_t, std::string> names{{2, "System"}, {6, "% Processor Time"}, {44, "Processor Queue Length"},
                                          {238, "Processor"}, {674, "System Up Time"}};
    perf_status collect_status = 0;
    int lookups = 0;
    int waits = 0;
    int collections = 0;
    int removed = 0;

    struct handle {
        std::string path;
        scripted_step current;
        bool sampled = false;
    };
    struct query {
        std::vector<std::unique_ptr<handle>> handles;
    };

    perf_status open_query(perf_query* q) override {
        queries_.push_back(std::make_unique<query>());
        *q = queries_.back().get();
        return 0;
    }
    void close_query(perf_query) override {}
    perf_status add_counter(perf_query q, const std::string& path, perf_counter_handle* counter) override {
        if (!counters.count(path)) return PDH_CSTATUS_NO_OBJECT;
        auto* qq = static_cast<query*>(q);
        qq->handles.push_back(std::make_unique<handle>());
        qq->handles.back()->path = path;
        *counter = qq->handles.back().get();
        return 0;
    }
    perf_status validate_path(const std::string& path) override {
        auto it = counters.find(path);
        if (it == counters.end()) return PDH_CSTATUS_NO_OBJECT;
        if (it->second.instance_missing) return PDH_CSTATUS_NO_INSTANCE;
        if (it->second.refused_at_validation) return PDH_CSTATUS_NO_COUNTER;
        return 0;
    }
    perf_status remove_counter(perf_counter_handle) override {
        ++removed;
        return 0;
    }
    perf_status collect_query(perf_query q) override {
        ++collections;
        if (collect_status != 0) return collect_status;
        for (auto& h : static_cast<query*>(q)->handles) {
            auto it = counters.find(h->path);
            if (it == counters.end()) continue;
            scripted_counter_def& def = it->second;
            if (!def.steps.empty()) {
                h->current = def.steps.front();
                if (def.steps.size() > 1) def.steps.pop_front();
            } else {
                h->current = scripted_step{def.next_value, def.instance_missing ? PDH_CSTATUS_NO_INSTANCE : 0, 0};
                def.next_value += def.increment;
            }
            h->sampled = true;
        }
        return 0;
    }
    perf_status get_raw_value(perf_counter_handle counter, perf_raw_counter* raw) override {
        auto* h = static_cast<handle*>(counter);
        *raw = perf_raw_counter{};
        raw->status = h->sampled ? h->current.raw_status : PDH_CSTATUS_INVALID_DATA;
        // The step travels in the sample, so the calculation sees the one it belongs to.
        raw->first_value = static_cast<int64_t>(h->current.value * 1000000.0);
        raw->second_value = h->current.calc_status;
        return 0;
    }
    perf_status calculate(perf_counter_handle counter, const perf_raw_counter* newest,
                          const perf_raw_counter* previous, perf_formatted_value* value) override {
        auto* h = static_cast<handle*>(counter);
        auto it = counters.find(h->path);
        if (it != counters.end() && it->second.rate && !previous) return PDH_CSTATUS_INVALID_DATA;
        if (newest->second_value != 0) return static_cast<perf_status>(newest->second_value);
        value->status = 0;
        value->value = static_cast<double>(newest->first_value) / 1000000.0;
        return 0;
    }
    perf_status make_path(const counter_path_elements& elements, std::string* path) override {
        return make_counter_path_text(elements, path);
    }
    perf_status parse_path(const std::string& path, counter_path_elements* elements) override {
        return parse_counter_path_text(path, elements);
    }
    perf_status lookup_name(uint32_t index, std::string* name) override {
        ++lookups;
        auto it = names.find(index);
        if (it == names.end()) return PDH_INVALID_ARGUMENT;
        *name = it->second;
        return 0;
    }
    std::string error_text(perf_status status) override {
        char text[32];
        snprintf(text, sizeof text, "[0x%08lX] scripted", static_cast<unsigned long>(status));
        return text;
    }
    void wait_between_samples() override { ++waits; }

private:
    std::vector<std::unique_ptr<query>> queries_;
};

// Installs a scripted source for one test and puts the previous one back.
class scripted_source_scope {
public:
    scripted_source_scope() { previous_ = set_perf_counter_source(&source); }
    ~scripted_source_scope() { set_perf_counter_source(previous_); }
    scripted_source source;

private:
    perf_counter_source* previous_;
};
