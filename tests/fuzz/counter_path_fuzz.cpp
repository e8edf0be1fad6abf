// The counter path grammar over any text, with and without the splitting of an
// instance into parent, instance and index.
//
// Beyond the sanitizers it checks that a path that parses is made into a path
// that parses to the same parts again (parse, make, parse is the identity), that
// the made path is itself written back unchanged, and that check_counter_path,
// which rewrites a path with name indices through the same two steps, changes
// nothing but those indices into their names.
//
// Input: byte 0 bit 0 picks the split; the rest is the path.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "kvrcounters/perfmon.h"
#include "kvrlog/log.h"

namespace {

bool same(const counter_path_elements& a, const counter_path_elements& b) {
    return a.machine == b.machine && a.object == b.object && a.instance == b.instance && a.parent == b.parent &&
           a.instance_index == b.instance_index && a.counter == b.counter;
}

std::string show(const counter_path_elements& e) {
    return "machine [" + e.machine + "] object [" + e.object + "] parent [" + e.parent + "] instance [" +
           e.instance + "] index " + std::to_string(e.instance_index) + " counter [" + e.counter + "]";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log_open(LOG_TYPE_CONSOLE, LOG_LEVEL_EMPTY, nullptr, 0, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > PERF_MAX_COUNTER_PATH) return 0;
    const bool split = (data[0] & 1) != 0;
    const std::string path(reinterpret_cast<const char*>(data + 1), size - 1);

    counter_path_elements first;
    if (parse_counter_path_text(path, &first, split) != PDH_CSTATUS_VALID_DATA) return 0;
    std::string made;
    if (make_counter_path_text(first, &made, split) != PDH_CSTATUS_VALID_DATA) return 0;  // too long, or not to be written back
    counter_path_elements second;
    FUZZ_CHECK(parse_counter_path_text(made, &second, split) == PDH_CSTATUS_VALID_DATA,
               "[%s] parsed to %s, was made into [%s], which does not parse", path.c_str(), show(first).c_str(),
               made.c_str());
    FUZZ_CHECK(same(first, second), "[%s] parsed to %s, was made into [%s], which parsed to %s", path.c_str(),
               show(first).c_str(), made.c_str(), show(second).c_str());
    std::string again;
    FUZZ_CHECK(make_counter_path_text(second, &again, split) == PDH_CSTATUS_VALID_DATA && again == made,
               "[%s] was made into [%s], then into [%s]", path.c_str(), made.c_str(), again.c_str());

    // The platform's own reading of the path (without the split on Linux), as
    // the configuration's counters are checked.
    if (split || path.find('\0') != std::string::npos) return 0;
    char checked[PERF_MAX_COUNTER_PATH];
    memcpy(checked, path.c_str(), path.size() + 1);
    if (check_counter_path(checked) != 0) return 0;
    counter_path_elements rewritten;
    FUZZ_CHECK(parse_counter_path_text(checked, &rewritten) == PDH_CSTATUS_VALID_DATA,
               "[%s] was checked into [%s], which does not parse", path.c_str(), checked);
    auto named = [](const std::string& part) {
        if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos) return part;
        const char* name = english_counter_name(static_cast<uint32_t>(strtoul(part.c_str(), nullptr, 10)));
        return std::string(name != nullptr ? name : "UnknownPerformanceCounter");
    };
    counter_path_elements want = first;
    want.object = named(first.object);
    want.counter = named(first.counter);
    FUZZ_CHECK(same(rewritten, want), "[%s] was checked into [%s], which parsed to %s, not %s", path.c_str(), checked,
               show(rewritten).c_str(), show(want).c_str());
    return 0;
}
