// The metric registry, the single evaluation entry process_item, and the
// item lines of -p and -t, which the program prints.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "kvrcommon/common.h"
#include "kvrsysinfo/item_key.h"
#include "kvrsysinfo/item_result.h"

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

// SUCCEED or NOTSUPPORTED; safe in every thread once the registry is built.
int process_item(const char* key, unsigned flags, item_result& result);

// The line -t prints for `key`: the key padded to 45 columns, then each value
// kind the result holds, ended by a newline.
std::string item_test_line(const char* key);
// The line of every item -p lists, in table order, then the aliases; each is
// handed over as soon as it is made, so that a slow item shows where it stands.
using item_line_sink = std::function<void(const std::string& line)>;
void test_all_items(const item_line_sink& sink);
