// The CPU items read the collector's processor time and queue length
// histories (the counter library's CPU statistics). The judging functions take
// the access as a parameter, so that tests can hand them a made-up collector.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kvrsysinfo/sysinfo.h"

struct cpu_collector_access {
    // True while the CPU collector runs (its queue counter is set).
    bool (*is_up)() = nullptr;
    // The collector's processor count.
    int (*cpu_count)() = nullptr;
    // Average over `seconds` of counter `index` (0: all processors, i:
    // processor i - 1): SUCCEED or FAIL with the registry's text, if any.
    int (*cpu_util)(int index, int seconds, double* value, std::string* error) = nullptr;
    // Average over `seconds` of the processor queue length.
    int (*queue_length)(int seconds, double* value, std::string* error) = nullptr;
    // The counter state of every processor: SUCCEED, or FAIL when not up.
    int (*list_states)(std::vector<uint64_t>* states) = nullptr;
};

// What the CPU items answer while the CPU collector is not up (the discovery
// has its own wording).
inline constexpr const char* CPU_COLLECTOR_NOT_STARTED = "Collector is not started.";
inline constexpr const char* CPU_DISCOVERY_NOT_STARTED = "Collector in not started.";

// The handlers, reading the collector of this process.
int system_cpu_discovery(const item_request& request, item_result& result);
int system_cpu_util(const item_request& request, item_result& result);
int system_cpu_load(const item_request& request, item_result& result);

// The same judged against a given collector and processor count (tests).
int cpu_discovery_item(const cpu_collector_access& access, item_result& result);
int cpu_util_item(const item_request& request, const cpu_collector_access& access, item_result& result);
int cpu_load_item(const item_request& request, const cpu_collector_access& access, int online_cpus,
                  item_result& result);
