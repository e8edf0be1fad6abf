// The portable half of the performance data helper layer: the wrappers that
// log every failure with the caller's name, the per-thread name cache, the
// path check with its index rewriting, and the path grammar the non-PDH
// sources share.
#include "kvrcounters/perfmon.h"

#include <cstdlib>
#include <forward_list>

#include "kvrbase/common.h"
#include "kvrbase/per_thread.h"
#include "kvrbase/str.h"
#include "kvrlog/log.h"
#include "threads/threads.h"

namespace {

perf_counter_source* current_source = nullptr;

struct counter_name_node {
    uint32_t index;
    std::string name;
};

// Per thread: nodes are never freed, so a returned name stays valid for the
// life of the thread.
per_thread<std::forward_list<counter_name_node>> counter_names;

bool is_uint_text(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

perf_counter_source& perf_source() { return current_source ? *current_source : platform_perf_counter_source(); }

perf_counter_source* set_perf_counter_source(perf_counter_source* source) {
    perf_counter_source* previous = current_source;
    current_source = source;
    return previous;
}

std::string perf_error_text(perf_status status) { return perf_source().error_text(status); }

const char* english_counter_name(uint32_t index) {
    switch (index) {
        case 2: return "System";
        case 6: return "% Processor Time";
        case 44: return "Processor Queue Length";
        case 238: return "Processor";
        case 674: return "System Up Time";
        case 2176: return "Terminal Services";
        case 2178: return "Total Sessions";
        default: return nullptr;
    }
}

perf_status parse_counter_path_text(const std::string& path, counter_path_elements* elements, bool split_instance) {
    *elements = counter_path_elements{};
    if (path.empty() || path[0] != '\\') return PDH_CSTATUS_BAD_COUNTERNAME;
    size_t pos = 1;
    if (path.size() > 1 && path[1] == '\\') {
        size_t end = path.find('\\', 2);
        if (end == std::string::npos || end == 2) return PDH_CSTATUS_BAD_COUNTERNAME;
        elements->machine = path.substr(0, end);
        pos = end + 1;
    }
    size_t last = path.rfind('\\');
    if (last < pos) return PDH_CSTATUS_BAD_COUNTERNAME;
    std::string object = path.substr(pos, last - pos);
    std::string counter = path.substr(last + 1);
    if (object.empty() || counter.empty()) return PDH_CSTATUS_BAD_COUNTERNAME;
    size_t open = object.find('(');
    if (open != std::string::npos) {
        if (object.back() != ')' || open == 0) return PDH_CSTATUS_BAD_COUNTERNAME;
        std::string instance = object.substr(open + 1, object.size() - open - 2);
        int depth = 0;
        for (char c : instance) {
            if (c == '(') ++depth;
            if (c == ')' && --depth < 0) return PDH_CSTATUS_BAD_COUNTERNAME;
        }
        if (depth != 0 || instance.empty()) return PDH_CSTATUS_BAD_COUNTERNAME;
        if (split_instance) {
            size_t slash = instance.find('/');
            if (slash != std::string::npos) {
                elements->parent = instance.substr(0, slash);
                instance.erase(0, slash + 1);
            }
            size_t hash = instance.rfind('#');
            if (hash != std::string::npos && hash + 1 < instance.size() &&
                instance.find_first_not_of("0123456789", hash + 1) == std::string::npos) {
                int64_t index = 0;
                for (size_t i = hash + 1; i < instance.size(); ++i) {
                    index = index * 10 + (instance[i] - '0');
                    if (index > INT32_MAX) return PDH_CSTATUS_BAD_COUNTERNAME;
                }
                elements->instance_index = static_cast<int32_t>(index);
                instance.resize(hash);
            }
            if (instance.empty()) return PDH_CSTATUS_BAD_COUNTERNAME;
        }
        elements->instance = instance;
        object.resize(open);
    } else if (object.find(')') != std::string::npos) {
        return PDH_CSTATUS_BAD_COUNTERNAME;
    }
    elements->object = object;
    elements->counter = counter;
    return PDH_CSTATUS_VALID_DATA;
}

namespace {

bool same_elements(const counter_path_elements& a, const counter_path_elements& b) {
    return a.machine == b.machine && a.object == b.object && a.instance == b.instance && a.parent == b.parent &&
           a.instance_index == b.instance_index && a.counter == b.counter;
}

}  // namespace

perf_status make_counter_path_text(const counter_path_elements& elements, std::string* path, bool split_instance) {
    if (elements.object.empty() || elements.counter.empty()) return PDH_INVALID_ARGUMENT;
    std::string text = elements.machine;
    text += '\\';
    text += elements.object;
    if (!elements.instance.empty()) {
        text += '(';
        // An empty parent is written as a leading slash when the instance holds
        // one, so that the instance is not split at its own slash.
        if (!elements.parent.empty() || (split_instance && elements.instance.find('/') != std::string::npos))
            text += elements.parent + "/";
        text += elements.instance;
        if (elements.instance_index >= 0) text += format_string("#%d", elements.instance_index);
        text += ')';
    }
    text += '\\';
    text += elements.counter;
    if (text.size() >= PERF_MAX_COUNTER_PATH) return PDH_MORE_DATA;
    // A path that reads back as other elements would name another counter.
    counter_path_elements read_back;
    if (parse_counter_path_text(text, &read_back, split_instance) != 0 || !same_elements(read_back, elements))
        return PDH_INVALID_ARGUMENT;
    *path = std::move(text);
    return PDH_CSTATUS_VALID_DATA;
}

perf_status build_counter_path(const char* function, const counter_path_elements& elements, char* path,
                               size_t size) {
    std::string made;
    perf_status status = perf_source().make_path(elements, &made);
    if (status != 0) {
        log_write(LOG_LEVEL_ERR, "%s(): cannot make counterpath for \"\\%s\\%s\": %s", function,
                  elements.object.c_str(), elements.counter.c_str(), perf_error_text(status).c_str());
        return status;
    }
    // A path that does not fit becomes empty, as a failed conversion would.
    if (made.size() >= size) made.clear();
    copy_bounded(path, made.c_str(), size);
    return status;
}

perf_status open_pdh_query(const char* function, perf_query* query) {
    perf_status status = perf_source().open_query(query);
    if (status != 0)
        log_write(LOG_LEVEL_ERR, "%s(): call to PdhOpenQuery() failed: %s", function,
                  perf_error_text(status).c_str());
    return status;
}

void close_pdh_query(perf_query query) { perf_source().close_query(query); }

perf_status add_pdh_counter(const char* function, int* state, perf_query query, const char* path,
                            perf_counter_handle* counter) {
    perf_counter_source& source = perf_source();
    perf_status status = 0;
    if (*counter == nullptr) status = source.add_counter(query, path, counter);
    if (status == 0) status = source.validate_path(path);
    if (status != 0) {
        if (*counter != nullptr && source.remove_counter(*counter) == 0) *counter = nullptr;
        if (state) *state = 0;
        log_write(LOG_LEVEL_DEBUG, "%s(): unable to add PerfCounter '%s': %s", function, path,
                  perf_error_text(status).c_str());
        return status;
    }
    if (state) *state = 1;
    log_write(LOG_LEVEL_DEBUG, "%s(): PerfCounter '%s' successfully added", function, path);
    return 0;
}

perf_status remove_pdh_counter(perf_counter_handle counter) { return perf_source().remove_counter(counter); }

perf_status collect_pdh_query(const char* function, const char* path, perf_query query) {
    perf_status status = perf_source().collect_query(query);
    if (status != 0)
        log_write(LOG_LEVEL_DEBUG, "%s(): cannot collect data '%s': %s", function, path,
                  perf_error_text(status).c_str());
    return status;
}

perf_status read_raw_counter_value(const char* function, const char* path, perf_counter_handle counter,
                                   perf_raw_counter* raw) {
    perf_status status = perf_source().get_raw_value(counter, raw);
    if (status == 0 && (raw->status == PDH_CSTATUS_VALID_DATA || raw->status == PDH_CSTATUS_NEW_DATA)) return 0;
    if (status == 0) status = raw->status;
    log_write(LOG_LEVEL_DEBUG, "%s(): cannot get counter value '%s': %s", function, path,
              perf_error_text(status).c_str());
    return status;
}

bool first_sample_awaits_second(perf_status status) {
    switch (status) {
        case PDH_CSTATUS_INVALID_DATA:
        case PDH_INVALID_DATA:
        case PDH_CALC_NEGATIVE_DENOMINATOR:
        case PDH_CALC_NEGATIVE_TIMEBASE: return true;
        default: return false;
    }
}

perf_status calculate_counter_value(perf_counter_handle counter, const perf_raw_counter* newest,
                                    const perf_raw_counter* previous, double* value) {
    perf_formatted_value formatted;
    perf_status status = perf_source().calculate(counter, newest, previous, &formatted);
    if (status != 0) return status;
    if (formatted.status != PDH_CSTATUS_VALID_DATA && formatted.status != PDH_CSTATUS_NEW_DATA)
        return formatted.status;
    *value = formatted.value;
    return 0;
}

perf_status compute_counter_value_once(const char* function, const char* path, double* value) {
    perf_counter_source& source = perf_source();
    perf_query query = nullptr;
    perf_status status = open_pdh_query(function, &query);
    if (status != 0) return status;
    perf_counter_handle counter = nullptr;
    status = add_pdh_counter(function, nullptr, query, path, &counter);
    if (status != 0) {
        source.close_query(query);
        return status;
    }
    perf_raw_counter first, second;
    double result = 0;
    if ((status = collect_pdh_query(function, path, query)) == 0 &&
        (status = read_raw_counter_value(function, path, counter, &first)) == 0) {
        status = calculate_counter_value(counter, &first, nullptr, &result);
        if (first_sample_awaits_second(status)) {
            // A rate counter: its value needs a second sample.
            source.wait_between_samples();
            if ((status = collect_pdh_query(function, path, query)) == 0 &&
                (status = read_raw_counter_value(function, path, counter, &second)) == 0)
                status = calculate_counter_value(counter, &second, &first, &result);
        }
        if (status != 0)
            log_write(LOG_LEVEL_DEBUG, "%s(): cannot calculate counter value '%s': %s", function, path,
                      perf_error_text(status).c_str());
        else
            *value = result;
    }
    source.remove_counter(counter);
    source.close_query(query);
    return status;
}

const char* get_counter_name(uint32_t index) {
    log_write(LOG_LEVEL_DEBUG, "In %s() pdhIndex:%u", "get_counter_name", index);
    std::forward_list<counter_name_node>& counter_name_cache = counter_names.get();
    for (const counter_name_node& node : counter_name_cache) {
        if (node.index == index) {
            log_write(LOG_LEVEL_DEBUG, "End of %s():SUCCEED", "get_counter_name");
            return node.name.c_str();
        }
    }
    std::string name;
    perf_status status = perf_source().lookup_name(index, &name);
    if (status != 0) {
        // Nothing is cached, so a later call asks again.
        log_write(LOG_LEVEL_ERR, "PdhLookupPerfNameByIndex() failed: %s", perf_error_text(status).c_str());
        log_write(LOG_LEVEL_DEBUG, "End of %s():FAIL", "get_counter_name");
        return "UnknownPerformanceCounter";
    }
    counter_name_cache.push_front(counter_name_node{index, std::move(name)});
    log_write(LOG_LEVEL_DEBUG, "End of %s():SUCCEED", "get_counter_name");
    return counter_name_cache.front().name.c_str();
}

int check_counter_path(char* path, size_t size) {
    counter_path_elements elements;
    perf_status status = perf_source().parse_path(path, &elements);
    if (status == PDH_MORE_DATA) status = PDH_CSTATUS_BAD_COUNTERNAME;
    if (status != 0) {
        if (status != PERF_STATUS_LOGGED)
            log_write(LOG_LEVEL_ERR, "cannot parse counter path '%s': %s", path, perf_error_text(status).c_str());
        return FAIL;
    }
    bool object_numeric = is_uint_text(elements.object);
    bool counter_numeric = is_uint_text(elements.counter);
    if (!object_numeric && !counter_numeric) return SUCCEED;
    if (object_numeric)
        elements.object = get_counter_name(static_cast<uint32_t>(strtoul(elements.object.c_str(), nullptr, 10)));
    if (counter_numeric)
        elements.counter = get_counter_name(static_cast<uint32_t>(strtoul(elements.counter.c_str(), nullptr, 10)));
    if (build_counter_path("check_counter_path", elements, path, size) != 0) return FAIL;
    log_write(LOG_LEVEL_DEBUG, "counter path converted to '%s'", path);
    return SUCCEED;
}
