// The metric registry, the single evaluation entry process_item, and the
// item lines of -p and -t, which the program prints.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kvrcommon/alias.h"

#include "kvrbase/common.h"
#include "kvrsysinfo/item_key.h"
#include "kvrsysinfo/item_result.h"
#include "kvrsysinfo/item_settings.h"

constexpr unsigned METRIC_FLAG_PARAMS = 0x01;
constexpr unsigned METRIC_FLAG_USERPARAM = 0x04;

constexpr int ITEM_OK = 0;
constexpr int ITEM_FAIL = 1;

constexpr unsigned PROCESS_FLAG_LOCAL = 0x01;

using item_handler = int (*)(const item_request& request, item_result& result);

struct metric {
    std::string key;
    unsigned flags = 0;
    item_handler handler = nullptr;
    std::optional<std::string> test_param;
};

// 0, or -1 with "key \"%s\" already exists" in `error`.
int register_metric(const metric& entry, std::string* error);
// The built-in table in order: 0, or -1 with the registration's error text.
int register_builtin_metrics(std::string* error);
void release_metrics();
const metric* find_metric(const std::string& key);

// What a configuration adds to the built-in items: the settings the handlers
// read, the user parameters and the aliases (those of PerfCounter lines stay
// in the process-wide list, looked up after these). A set is immutable once
// published; a new configuration publishes a new set, and a check keeps the
// set it started with to its end.
struct item_tables {
    item_settings settings;
    std::vector<metric> user_parameters;
    std::vector<alias_entry> aliases;  // newest first
};

// Replaces the set that checks starting from now on use; safe in any thread.
void publish_item_tables(std::shared_ptr<const item_tables> tables);
// The set published last, or null before the first.
std::shared_ptr<const item_tables> current_item_tables();

// SUCCEED or NOTSUPPORTED; safe in every thread once the registry is built.
// Uses the published tables, or the process-wide registry, alias list and
// settings when none are published.
int process_item(const char* key, unsigned flags, item_result& result);
// The same with `tables` for the user parameters, aliases and settings.
int process_item(const item_tables& tables, const char* key, unsigned flags, item_result& result);

// The line -t prints for `key`: the key padded to 45 columns, then each value
// kind the result holds, ended by a newline.
std::string item_test_line(const char* key);
// The line of every item -p lists, in table order, then the aliases; each is
// handed over as soon as it is made, so that a slow item shows where it stands.
using item_line_sink = std::function<void(const std::string& line)>;
void test_all_items(const item_line_sink& sink);
