// The CPU statistics of the collector: one process-wide record of the
// registry entries the CPU items read (processor time of all processors and of
// each, and the processor queue length), each with 900 one-second values.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "kvrcounters/perfstat.h"

constexpr int CPU_HISTORY_SECONDS = 900;

struct collector_data {
    // Index 0: all processors ("_Total"); index i: processor i - 1.
    std::vector<perf_counter_entry*> cpu_counters;
    // Set last when the CPU collector starts, cleared first when it stops.
    std::atomic<perf_counter_entry*> queue_counter{nullptr};
    int cpu_count = 0;
    // Set by the collector thread once it has tried to start the CPU collector.
    std::atomic<bool> start_tried{false};
};

// Created once by the main thread before any worker exists.
void init_collector_data();
// The same with a given processor count (tests).
void init_collector_data(int cpu_count);
void release_collector_data();
collector_data* get_collector_data();

// True when the record exists and its queue counter is set.
bool cpu_collector_is_up();
// True while the collector thread has yet to try starting the CPU collector:
// until then "not started" says nothing about later.
bool cpu_collector_is_starting();
int init_cpu_collector(collector_data* data);
void free_cpu_collector(collector_data* data);
// For processors 0 ... cpu_count - 1 the state of their entries; FAIL when
// the CPU collector is not up.
int list_cpu_states(std::vector<uint64_t>* states);

// What the CPU items read, once cpu_collector_is_up() said yes.
int cpu_collector_count();
// Average over `seconds` of counter `index` (0: all processors, i: processor
// i - 1): SUCCEED, or FAIL with the registry's text, if any.
int get_cpu_util_value(int index, int seconds, double* value, std::string* error);
// Average over `seconds` of the processor queue length; the same results.
int get_cpu_queue_value(int seconds, double* value, std::string* error);
