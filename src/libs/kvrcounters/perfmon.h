// The performance data helper layer: counter paths, counter names by index,
// and the query operations wrapped so that every failure is logged with the
// caller's name and the status text. The data comes from a counter source:
// PDH on Windows, the project's own /proc reader on Linux, or a scripted
// source in tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Status numbers of the performance data helper (PDH's own values). On
// Windows pdh.h and pdhmsg.h define them; include those first there.
#ifndef PDH_CSTATUS_VALID_DATA
#define PDH_CSTATUS_VALID_DATA 0x00000000u
#define PDH_CSTATUS_NEW_DATA 0x00000001u
#define PDH_CSTATUS_NO_MACHINE 0x800007D0u
#define PDH_CSTATUS_NO_INSTANCE 0x800007D1u
#define PDH_MORE_DATA 0x800007D2u
#define PDH_NO_DATA 0x800007D5u
#define PDH_CALC_NEGATIVE_DENOMINATOR 0x800007D6u
#define PDH_CALC_NEGATIVE_TIMEBASE 0x800007D7u
#define PDH_CALC_NEGATIVE_VALUE 0x800007D8u
#define PDH_CSTATUS_NO_OBJECT 0xC0000BB8u
#define PDH_CSTATUS_NO_COUNTER 0xC0000BB9u
#define PDH_CSTATUS_INVALID_DATA 0xC0000BBAu
#define PDH_INVALID_HANDLE 0xC0000BBCu
#define PDH_INVALID_ARGUMENT 0xC0000BBDu
#define PDH_CSTATUS_BAD_COUNTERNAME 0xC0000BC0u
#define PDH_INVALID_DATA 0xC0000BC6u
#endif

using perf_status = uint32_t;

// Whether the status of a counter's first calculation only says that a rate
// counter has no earlier sample yet: the value comes with the second sample.
bool first_sample_awaits_second(perf_status status);

// A source's parse_path result: failed, and the source has logged why.
inline constexpr perf_status PERF_STATUS_LOGGED = 0xFFFFFFFFu;
using perf_query = void*;
using perf_counter_handle = void*;

// Largest counter path in bytes, terminator included.
inline constexpr size_t PERF_MAX_COUNTER_PATH = 2048;
// The value format always asked for: a double, not capped at 100.
inline constexpr uint32_t PERF_VALUE_FORMAT = 0x8200;

// One raw sample (the fields of PDH_RAW_COUNTER).
struct perf_raw_counter {
    perf_status status = 0;
    int64_t timestamp = 0;
    int64_t first_value = 0;
    int64_t second_value = 0;
    uint32_t multi_count = 0;
};

struct perf_formatted_value {
    perf_status status = 0;
    double value = 0;
};

// The parts of `\\machine\object(parent/instance#index)\counter`; an empty
// text is an absent part.
struct counter_path_elements {
    std::string machine;
    std::string object;
    std::string instance;
    std::string parent;
    int32_t instance_index = -1;
    std::string counter;
};

// What the layer needs of the platform. Texts are UTF-8; a Windows source
// converts at its own calls.
class perf_counter_source {
public:
    virtual ~perf_counter_source() = default;
    virtual perf_status open_query(perf_query* query) = 0;
    virtual void close_query(perf_query query) = 0;
    virtual perf_status add_counter(perf_query query, const std::string& path, perf_counter_handle* counter) = 0;
    virtual perf_status validate_path(const std::string& path) = 0;
    virtual perf_status remove_counter(perf_counter_handle counter) = 0;
    virtual perf_status collect_query(perf_query query) = 0;
    virtual perf_status get_raw_value(perf_counter_handle counter, perf_raw_counter* raw) = 0;
    // `previous` is null for the first sample of a counter.
    virtual perf_status calculate(perf_counter_handle counter, const perf_raw_counter* newest,
                                  const perf_raw_counter* previous, perf_formatted_value* value) = 0;
    virtual perf_status make_path(const counter_path_elements& elements, std::string* path) = 0;
    virtual perf_status parse_path(const std::string& path, counter_path_elements* elements) = 0;
    virtual perf_status lookup_name(uint32_t index, std::string* name) = 0;
    // "[0x%08lX] " and the source's text for the status.
    virtual std::string error_text(perf_status status) = 0;
    // The wait between the two samples of a one-shot rate measurement.
    virtual void wait_between_samples() = 0;
};

// The platform's own source (perfmon_win32.cpp / perfmon_posix.cpp).
perf_counter_source& platform_perf_counter_source();
// The source in use; tests replace it. Returns the previous one. Set before
// any counter exists.
perf_counter_source* set_perf_counter_source(perf_counter_source* source);
perf_counter_source& perf_source();

// The number of processors the counters have instances for.
int perf_processor_count();

// The text grammar of counter paths. Without `split_instance` an instance is
// taken whole (a Linux mount point holds slashes); with it, as on Windows,
// "parent/instance#index" is split into its parts (an index up to 2^31 - 1).
// Make writes the path that parse reads back into the same elements under the
// same grammar, and refuses elements that no path gives back.
perf_status parse_counter_path_text(const std::string& path, counter_path_elements* elements,
                                    bool split_instance = false);
perf_status make_counter_path_text(const counter_path_elements& elements, std::string* path,
                                   bool split_instance = false);
// The English names of the counter name table, by index; null when unknown.
const char* english_counter_name(uint32_t index);

// ---- the wrapped operations; `function` names the caller in log messages

perf_status build_counter_path(const char* function, const counter_path_elements& elements, char* path,
                               size_t size = PERF_MAX_COUNTER_PATH);
perf_status open_pdh_query(const char* function, perf_query* query);
void close_pdh_query(perf_query query);
// Adds the counter to the query, or only re-validates it when `counter`
// already holds a handle. `state`, when given, becomes 1 or 0.
perf_status add_pdh_counter(const char* function, int* state, perf_query query, const char* path,
                            perf_counter_handle* counter);
perf_status remove_pdh_counter(perf_counter_handle counter);
perf_status collect_pdh_query(const char* function, const char* path, perf_query query);
perf_status read_raw_counter_value(const char* function, const char* path, perf_counter_handle counter,
                                   perf_raw_counter* raw);
// The call's status or, when it succeeded, the value's own status unless that
// is valid or new data.
perf_status calculate_counter_value(perf_counter_handle counter, const perf_raw_counter* newest,
                                    const perf_raw_counter* previous, double* value);
// One measurement on a query of its own; about a second for a rate counter.
perf_status compute_counter_value_once(const char* function, const char* path, double* value);
// The localised name of a counter name table index, cached per thread; never
// null ("UnknownPerformanceCounter" when the lookup fails).
const char* get_counter_name(uint32_t index);
// Checks a path from outside and rewrites numeric object and counter parts
// into names, in place. SUCCEED or FAIL.
int check_counter_path(char* path, size_t size = PERF_MAX_COUNTER_PATH);
// "[0x%08lX] " and the text of a status.
std::string perf_error_text(perf_status status);
