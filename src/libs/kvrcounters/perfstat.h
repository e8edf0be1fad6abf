// The performance counter registry: every counter the agent samples, in one
// shared query, each with a ring of its last values and a running sum. The
// collector thread takes one sample of all of them per pass; items read
// averages, and a counter without values yet is measured once on the spot.
// The items over it (perf_counter[], __UserPerfCounter[], the CPU items) call
// it directly; the PerfCounter lines of the configuration are read by the
// program, which adds them here.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kvrcounters/perfmon.h"

constexpr int COUNTER_UNSUPPORTED = 0;
constexpr int COUNTER_ADDED = 1;
constexpr int COUNTER_AWAITING_SECOND = 2;
constexpr int COUNTER_READY = 3;

// What an entry answers until the collector has taken the samples of its first value.
inline constexpr const char* PERF_COUNTER_NOT_READY = "Performance counter is not ready.";

constexpr int PERF_MAX_INTERVAL = 900;
constexpr int PERF_RETRY_SECONDS = 600;
// Counters that perf_counter[] requests registered: at most this many at a
// time, and each is dropped once no request has named it for the idle time
// (the longest average a request can ask for). The collector's counters and
// the PerfCounter lines are neither counted nor dropped.
constexpr size_t PERF_MAX_REQUESTED_COUNTERS = 10000;
constexpr int PERF_REQUESTED_IDLE_SECONDS = 900;

struct perf_counter_entry {
    perf_counter_entry* next = nullptr;
    std::optional<std::string> name;  // the PerfCounter name; none for the collector's and perf_counter[]'s
    std::string counter_path;
    int ring_size = 0;
    int state = COUNTER_UNSUPPORTED;
    perf_counter_handle pdh_counter = nullptr;
    perf_raw_counter raw_samples[2];
    int older_sample = 0;  // the slot that receives the next raw sample
    std::vector<double> ring;
    int newest = -1;
    int filled = 0;
    double running_sum = 0;
    bool requested = false;     // registered by a perf_counter[] request: capped, and dropped when idle
    time_t last_requested = 0;  // when a request last named it
};

// SUCCEED or FAIL. With `with_mutex` the registry locks "KVR_MUTEX_PERFSTAT";
// a mutex that cannot be made ends the process with exit code 1.
int init_perf_collector(int with_mutex);
void close_perf_collector();
bool perf_collector_is_running();

// With a name, a new entry also gets the alias name -> __UserPerfCounter[name];
// a name that is an alias already ends the process with exit code 1.
perf_counter_entry* add_perf_counter(const char* name, const char* path, int interval, std::string* error);
void drop_perf_counter(perf_counter_entry* entry);
void clear_perf_counter_list();
void collect_perfstat();

int get_perf_counter_value(perf_counter_entry* entry, int interval, double* value, std::string* error);
int get_perf_counter_value_by_path(const char* path, int interval, double* value, std::string* error);
int get_perf_counter_value_by_name(const char* name, double* value, std::string* error);

// For the registry's own use and its tests (called under the mutex).
double average_perf_counter_values(const perf_counter_entry* entry, int n);
void grow_perf_counter_ring(perf_counter_entry* entry, int n);
// The clock the 600-second retry and the idle time run on (seconds); tests replace it.
using perf_clock = time_t (*)();
perf_clock set_perf_clock(perf_clock clock);
perf_counter_entry* perf_counter_list_head();
// How many entries perf_counter[] requests hold now.
size_t requested_perf_counter_count();
