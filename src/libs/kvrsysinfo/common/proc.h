// proc.num and proc_info: the parameter rules, the folding of per-process
// figures and the walk are portable; the platform file supplies the process
// list, the owner and the figures through `process_platform`.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvrsysinfo/sysinfo.h"

int proc_num(const item_request& request, item_result& result);
int proc_info(const item_request& request, item_result& result);

enum proc_attribute {
    PROC_VMSIZE,
    PROC_WKSET,
    PROC_PF,
    PROC_KTIME,
    PROC_UTIME,
    PROC_GDIOBJ,
    PROC_USEROBJ,
    PROC_IO_READ_B,
    PROC_IO_READ_OP,
    PROC_IO_WRITE_B,
    PROC_IO_WRITE_OP,
    PROC_IO_OTHER_B,
    PROC_IO_OTHER_OP,
};

enum proc_fold_type { PROC_FOLD_MIN, PROC_FOLD_MAX, PROC_FOLD_AVG, PROC_FOLD_SUM };

// 0 and the attribute (absent or empty: vmsize), -1 for an unknown word.
int parse_proc_attribute(const char* text, proc_attribute* attribute);
// 0 and the type (absent or empty: avg), -1 for an unknown word.
int parse_proc_fold_type(const char* text, proc_fold_type* type);
// The running value after folding `value` in, with n values folded before.
double proc_fold(proc_fold_type type, uint64_t n, double running, double value);
// Process names are compared ignoring ASCII letter case.
bool proc_name_equal(std::string_view a, std::string_view b);

using process_id = uint64_t;

// What the platform gives the two items. Every member is set.
struct process_platform {
    // Calls visit(name, id) for every process until it returns false; 0, or
    // -1 with the item's message in `error`. Without `names` the name may be
    // left empty, where reading it costs.
    std::function<int(bool names, const std::function<bool(const std::string& name, process_id id)>& visit,
                      std::string* error)>
        for_each_process;
    // 0 and the owner's account name; -1 when the process cannot be opened
    // or its owner not found.
    std::function<int(process_id id, std::string* owner)> read_owner;
    // 0 and the figure; 1 when the process cannot be opened (it is skipped);
    // -1 when the figure cannot be read.
    std::function<int(process_id id, proc_attribute attribute, double* value)> read_attribute;
};

// The target's own implementation.
process_platform system_process_platform();
// The implementation the items use: the target's own unless a test set one.
const process_platform& current_process_platform();
void set_process_platform(const process_platform* platform);  // null restores the target's

// While one lives on a thread, the process items that thread evaluates walk
// the processes once per clock second and read each owner and figure once:
// the items of one pass of the active checks share what the first one read,
// and none reports what an earlier second saw. Shares nest; the innermost
// serves.
class process_walk_share {
public:
    using second_clock = int64_t (*)();
    // `seconds` tells the current second (default: the values' clock).
    explicit process_walk_share(second_clock seconds = nullptr);
    ~process_walk_share();
    process_walk_share(const process_walk_share&) = delete;
    process_walk_share& operator=(const process_walk_share&) = delete;

    // As the platform's members, from what this second has read.
    int for_each_process(const process_platform& platform, bool names,
                         const std::function<bool(const std::string&, process_id)>& visit, std::string* error);
    int read_owner(const process_platform& platform, process_id id, std::string* owner);
    int read_attribute(const process_platform& platform, process_id id, proc_attribute attribute, double* value);

private:
    // Forgets what another second or another platform gave.
    void keep_current(const process_platform& platform);

    second_clock seconds_;
    process_walk_share* outer_;
    const process_platform* platform_ = nullptr;
    int64_t second_ = 0;
    bool listed_ = false;
    std::vector<std::pair<std::string, process_id>> processes_;
    std::map<process_id, std::pair<int, std::string>> owners_;
    std::map<std::pair<process_id, int>, std::pair<int, double>> figures_;
};
