// The portable half of the process items: parameters, messages and folding.
#include "kvrsysinfo/common/proc.h"

#include <cstring>

#include "kvrcommon/clock.h"

namespace {

struct attribute_word {
    const char* word;
    proc_attribute attribute;
};

const attribute_word attribute_words[] = {
    {"vmsize", PROC_VMSIZE},         {"wkset", PROC_WKSET},           {"pf", PROC_PF},
    {"ktime", PROC_KTIME},           {"utime", PROC_UTIME},           {"gdiobj", PROC_GDIOBJ},
    {"userobj", PROC_USEROBJ},       {"io_read_b", PROC_IO_READ_B},   {"io_read_op", PROC_IO_READ_OP},
    {"io_write_b", PROC_IO_WRITE_B}, {"io_write_op", PROC_IO_WRITE_OP}, {"io_other_b", PROC_IO_OTHER_B},
    {"io_other_op", PROC_IO_OTHER_OP},
};

const process_platform* test_platform = nullptr;

// A plain pointer: the share itself lives on its thread's stack.
thread_local process_walk_share* thread_share = nullptr;

int64_t value_clock_second() {
    timestamp ts;
    get_unique_timestamp(&ts);
    return ts.sec;
}

// The walk, owner and figure readers the items use: the thread's share when
// there is one, else the platform's.
int walk_processes(const process_platform& platform, bool names,
                   const std::function<bool(const std::string&, process_id)>& visit, std::string* error) {
    if (process_walk_share* share = thread_share) return share->for_each_process(platform, names, visit, error);
    return platform.for_each_process(names, visit, error);
}

int owner_of(const process_platform& platform, process_id id, std::string* owner) {
    if (process_walk_share* share = thread_share) return share->read_owner(platform, id, owner);
    return platform.read_owner(id, owner);
}

int figure_of(const process_platform& platform, process_id id, proc_attribute attribute, double* value) {
    if (process_walk_share* share = thread_share) return share->read_attribute(platform, id, attribute, value);
    return platform.read_attribute(id, attribute, value);
}

bool empty(const char* p) { return p == nullptr || *p == '\0'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

int parse_proc_attribute(const char* text, proc_attribute* attribute) {
    if (empty(text)) {
        *attribute = PROC_VMSIZE;
        return 0;
    }
    for (const attribute_word& w : attribute_words)
        if (std::strcmp(w.word, text) == 0) {
            *attribute = w.attribute;
            return 0;
        }
    return -1;
}

int parse_proc_fold_type(const char* text, proc_fold_type* type) {
    if (empty(text)) *type = PROC_FOLD_AVG;
    else if (std::strcmp(text, "min") == 0) *type = PROC_FOLD_MIN;
    else if (std::strcmp(text, "max") == 0) *type = PROC_FOLD_MAX;
    else if (std::strcmp(text, "avg") == 0) *type = PROC_FOLD_AVG;
    else if (std::strcmp(text, "sum") == 0) *type = PROC_FOLD_SUM;
    else return -1;
    return 0;
}

double proc_fold(proc_fold_type type, uint64_t n, double running, double value) {
    switch (type) {
        case PROC_FOLD_MIN: return (n == 0 || value < running) ? value : running;
        case PROC_FOLD_MAX: return (n == 0 || value > running) ? value : running;
        case PROC_FOLD_AVG: return (static_cast<double>(n) * running + value) / static_cast<double>(n + 1);
        case PROC_FOLD_SUM: return running + value;
    }
    return running;
}

bool proc_name_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

const process_platform& current_process_platform() {
    static const process_platform own = system_process_platform();
    return test_platform != nullptr ? *test_platform : own;
}

void set_process_platform(const process_platform* platform) { test_platform = platform; }

process_walk_share::process_walk_share(second_clock seconds)
    : seconds_(seconds != nullptr ? seconds : value_clock_second), outer_(thread_share) {
    thread_share = this;
}

process_walk_share::~process_walk_share() { thread_share = outer_; }

void process_walk_share::keep_current(const process_platform& platform) {
    const int64_t second = seconds_();
    if (platform_ == &platform && second_ == second) return;
    platform_ = &platform;
    second_ = second;
    listed_ = false;
    processes_.clear();
    owners_.clear();
    figures_.clear();
}

int process_walk_share::for_each_process(const process_platform& platform, bool names,
                                         const std::function<bool(const std::string&, process_id)>& visit,
                                         std::string* error) {
    keep_current(platform);
    if (!listed_) {
        // With names even for an item that needs none: the items of a pass
        // mostly include one that does, and a second listing costs more
        // than the names.
        const int rc = platform.for_each_process(
            true,
            [this](const std::string& name, process_id id) {
                processes_.emplace_back(name, id);
                return true;
            },
            error);
        // A failed walk is not kept: the next item tries again.
        if (rc != 0) {
            processes_.clear();
            return rc;
        }
        listed_ = true;
    }
    static const std::string unnamed;
    for (const auto& [name, id] : processes_)
        if (!visit(names ? name : unnamed, id)) break;
    return 0;
}

int process_walk_share::read_owner(const process_platform& platform, process_id id, std::string* owner) {
    keep_current(platform);
    auto found = owners_.find(id);
    if (found == owners_.end()) {
        std::string text;
        const int rc = platform.read_owner(id, &text);
        found = owners_.emplace(id, std::make_pair(rc, std::move(text))).first;
    }
    if (found->second.first == 0) *owner = found->second.second;
    return found->second.first;
}

int process_walk_share::read_attribute(const process_platform& platform, process_id id, proc_attribute attribute,
                                       double* value) {
    keep_current(platform);
    const auto key = std::make_pair(id, static_cast<int>(attribute));
    auto found = figures_.find(key);
    if (found == figures_.end()) {
        double figure = 0;
        const int rc = platform.read_attribute(id, attribute, &figure);
        found = figures_.emplace(key, std::make_pair(rc, figure)).first;
    }
    if (found->second.first == 0) *value = found->second.second;
    return found->second.first;
}

int proc_num(const item_request& request, item_result& result) {
    if (request.nparam > 2) {
        set_result_message(result, "Too many parameters.");
        return ITEM_FAIL;
    }
    const char* name = get_request_param(request, 0);
    const char* user = get_request_param(request, 1);
    const process_platform& platform = current_process_platform();
    uint64_t count = 0;
    std::string owner;
    std::string error;
    int rc = walk_processes(
        platform, !empty(name),
        [&](const std::string& process_name, process_id id) {
            if (!empty(name) && !proc_name_equal(name, process_name)) return true;
            if (!empty(user)) {
                owner.clear();
                if (owner_of(platform, id, &owner) != 0 || !proc_name_equal(user, owner)) return true;
            }
            ++count;
            return true;
        },
        &error);
    if (rc != 0) {
        set_result_message(result, error);
        return ITEM_FAIL;
    }
    set_result_uint64(result, count);
    return ITEM_OK;
}

int proc_info(const item_request& request, item_result& result) {
    if (request.nparam > 3) {
        set_result_message(result, "Too many parameters.");
        return ITEM_FAIL;
    }
    const char* name = get_request_param(request, 0);
    if (empty(name)) {
        set_result_message(result, "Invalid first parameter.");
        return ITEM_FAIL;
    }
    proc_attribute attribute;
    if (parse_proc_attribute(get_request_param(request, 1), &attribute) != 0) {
        set_result_message(result, "Invalid second parameter.");
        return ITEM_FAIL;
    }
    proc_fold_type type;
    if (parse_proc_fold_type(get_request_param(request, 2), &type) != 0) {
        set_result_message(result, "Invalid third parameter.");
        return ITEM_FAIL;
    }
    const process_platform& platform = current_process_platform();
    uint64_t n = 0;
    double running = 0.0;
    bool failed = false;
    std::string error;
    int rc = walk_processes(
        platform, true,
        [&](const std::string& process_name, process_id id) {
            if (!proc_name_equal(name, process_name)) return true;
            double value = 0;
            int got = figure_of(platform, id, attribute, &value);
            if (got == 1) return true;  // could not be opened: skipped
            if (got != 0) {
                failed = true;
                return false;
            }
            running = proc_fold(type, n++, running, value);
            return true;
        },
        &error);
    if (rc != 0) {
        set_result_message(result, error);
        return ITEM_FAIL;
    }
    if (failed) {
        set_result_message(result, "Cannot obtain process information.");
        return ITEM_FAIL;
    }
    set_result_double(result, running);
    return ITEM_OK;
}
