// The collector record and the CPU part of the counter set: registering the
// processor time of every processor and of all together, and the processor
// queue, by their index names so that they match the system's language.
#include "kvrcounters/stats.h"

#include <memory>

#include "kvrbase/common.h"
#include "kvrbase/str.h"
#include "kvrlog/log.h"

namespace {

std::unique_ptr<collector_data> collector_record;

constexpr uint32_t PROCESSOR_OBJECT = 238;
constexpr uint32_t PROCESSOR_TIME_COUNTER = 6;
constexpr uint32_t SYSTEM_OBJECT = 2;
constexpr uint32_t QUEUE_LENGTH_COUNTER = 44;

// A PerfCounter line with the same path and period shares its entry with the
// collector; that entry is the user's and stays, so that the user counter
// keeps working when the CPU collector stops or fails to start.
void drop_cpu_entry(perf_counter_entry* entry) {
    if (entry && !entry->name) drop_perf_counter(entry);
}

}  // namespace

void init_collector_data() { init_collector_data(perf_processor_count()); }

void init_collector_data(int cpu_count) {
    log_write(LOG_LEVEL_DEBUG, "In %s()", "init_collector_data");
    collector_record = std::make_unique<collector_data>();
    collector_record->cpu_count = cpu_count;
    collector_record->cpu_counters.assign(static_cast<size_t>(cpu_count) + 1, nullptr);
    log_write(LOG_LEVEL_DEBUG, "End of %s()", "init_collector_data");
}

void release_collector_data() { collector_record.reset(); }

collector_data* get_collector_data() { return collector_record.get(); }

bool cpu_collector_is_up() { return collector_record && collector_record->queue_counter != nullptr; }

bool cpu_collector_is_starting() { return collector_record && !collector_record->start_tried; }

int init_cpu_collector(collector_data* data) {
    log_write(LOG_LEVEL_DEBUG, "In %s()", "init_cpu_collector");
    int rc = FAIL;
    std::string error;
    char path[PERF_MAX_COUNTER_PATH] = "";
    counter_path_elements elements;
    elements.object = get_counter_name(PROCESSOR_OBJECT);
    elements.counter = get_counter_name(PROCESSOR_TIME_COUNTER);
    bool all_added = true;
    for (int i = 0; i <= data->cpu_count; ++i) {
        elements.instance = i == 0 ? std::string("_Total") : format_string("%d", i - 1);
        if (build_counter_path("init_cpu_collector", elements, path) != 0) {
            all_added = false;
            break;
        }
        data->cpu_counters[static_cast<size_t>(i)] = add_perf_counter(nullptr, path, CPU_HISTORY_SECONDS, &error);
        if (!data->cpu_counters[static_cast<size_t>(i)]) {
            all_added = false;
            break;
        }
    }
    if (all_added) {
        elements.object = get_counter_name(SYSTEM_OBJECT);
        elements.instance.clear();
        elements.counter = get_counter_name(QUEUE_LENGTH_COUNTER);
        if (build_counter_path("init_cpu_collector", elements, path) == 0) {
            perf_counter_entry* queue = add_perf_counter(nullptr, path, CPU_HISTORY_SECONDS, &error);
            // Readers may use every processor entry once this is set.
            data->queue_counter.store(queue);
            if (queue) rc = SUCCEED;
        }
    }
    if (!error.empty()) log_write(LOG_LEVEL_WARNING, "cannot add performance counter \"%s\": %s", path, error.c_str());
    log_write(LOG_LEVEL_DEBUG, "End of %s():%s", "init_cpu_collector", rc == SUCCEED ? "SUCCEED" : "FAIL");
    return rc;
}

void free_cpu_collector(collector_data* data) {
    log_write(LOG_LEVEL_DEBUG, "In %s()", "free_cpu_collector");
    perf_counter_entry* queue = data->queue_counter.exchange(nullptr);
    drop_cpu_entry(queue);
    for (perf_counter_entry*& entry : data->cpu_counters) {
        drop_cpu_entry(entry);
        entry = nullptr;
    }
    log_write(LOG_LEVEL_DEBUG, "End of %s()", "free_cpu_collector");
}

int list_cpu_states(std::vector<uint64_t>* states) {
    if (!cpu_collector_is_up()) return FAIL;
    const collector_data& data = *collector_record;
    for (int i = 0; i < data.cpu_count; ++i) {
        const perf_counter_entry* entry = data.cpu_counters[static_cast<size_t>(i) + 1];
        states->push_back(entry ? static_cast<uint64_t>(entry->state) : 0);
    }
    return SUCCEED;
}

int cpu_collector_count() { return collector_record->cpu_count; }

int get_cpu_util_value(int index, int seconds, double* value, std::string* error) {
    perf_counter_entry* entry = collector_record->cpu_counters[static_cast<size_t>(index)];
    return entry ? get_perf_counter_value(entry, seconds, value, error) : FAIL;
}

int get_cpu_queue_value(int seconds, double* value, std::string* error) {
    perf_counter_entry* entry = collector_record->queue_counter.load();
    return entry ? get_perf_counter_value(entry, seconds, value, error) : FAIL;
}
