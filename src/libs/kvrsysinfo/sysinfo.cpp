#include "kvrsysinfo/sysinfo.h"

#include <cinttypes>
#include <cstring>
#include <mutex>
#include <vector>

#include "kvrbase/str.h"
#include "kvrcommon/alias.h"
#include "kvrlog/log.h"
#include "kvrsysinfo/item_settings.h"
#include "kvrsysinfo/user_command.h"

namespace {

std::vector<metric>& registry() {
    static std::vector<metric> entries;
    return entries;
}

std::mutex published_mutex;
std::shared_ptr<const item_tables>& published() {
    static std::shared_ptr<const item_tables> tables;
    return tables;
}

const metric* find_in(const std::vector<metric>& entries, const std::string& key) {
    for (const metric& entry : entries)
        if (entry.key == key) return &entry;
    return nullptr;
}

// The evaluation with the given tables, or with the process-wide ones when null.
int evaluate(const item_tables* tables, const char* key, unsigned flags, item_result& result) {
    init_item_result(result);
    // The process-wide list holds the names of the PerfCounter lines.
    const char* text = tables != nullptr ? find_alias(tables->aliases, key) : key;
    if (text == key) text = get_alias(key);
    const item_settings& settings = tables != nullptr ? tables->settings : get_item_settings();
    item_settings_scope scope(settings);

    item_request request;
    if (parse_item_request(text, &request) != 0) {
        set_result_message(result, "Invalid item key format.");
        return NOTSUPPORTED;
    }
    if (settings.enable_remote_commands != 1 && (flags & PROCESS_FLAG_LOCAL) == 0 && request.key == "system.run") {
        set_result_message(result, "Remote commands are not enabled.");
        return NOTSUPPORTED;
    }
    const metric* entry = find_metric(request.key);
    if (entry == nullptr && tables != nullptr) entry = find_in(tables->user_parameters, request.key);
    if (entry == nullptr) {
        set_result_message(result, "Unsupported item key.");
        return NOTSUPPORTED;
    }
    if ((entry->flags & METRIC_FLAG_PARAMS) == 0 && request.nparam > 0) {
        set_result_message(result, "Item does not allow parameters.");
        return NOTSUPPORTED;
    }
    if ((entry->flags & METRIC_FLAG_USERPARAM) != 0) {
        // The handler gets one parameter: the command line to run.
        std::string command = entry->test_param.value_or("");
        if ((entry->flags & METRIC_FLAG_PARAMS) != 0) {
            std::string error;
            if (build_user_command(entry->test_param.value_or(""), request, &command, &error) != 0) {
                set_result_message(result, error);
                return NOTSUPPORTED;
            }
        }
        request.params.assign(1, std::move(command));
        request.nparam = 1;
    }
    return entry->handler(request, result) == ITEM_OK ? SUCCEED : NOTSUPPORTED;
}

}  // namespace

void publish_item_tables(std::shared_ptr<const item_tables> tables) {
    std::lock_guard<std::mutex> guard(published_mutex);
    published().swap(tables);
    // The set replaced is freed outside the lock, once its last check is done.
}

std::shared_ptr<const item_tables> current_item_tables() {
    std::lock_guard<std::mutex> guard(published_mutex);
    return published();
}

int register_metric(const metric& entry, std::string* error) {
    if (find_metric(entry.key) != nullptr) {
        if (error != nullptr) *error = format_string("key \"%s\" already exists", entry.key.c_str());
        return -1;
    }
    registry().push_back(entry);
    return 0;
}

void release_metrics() { registry().clear(); }

const metric* find_metric(const std::string& key) {
    for (const metric& entry : registry())
        if (entry.key == key) return &entry;
    return nullptr;
}

int process_item(const char* key, unsigned flags, item_result& result) {
    std::shared_ptr<const item_tables> tables = current_item_tables();
    return evaluate(tables.get(), key, flags, result);
}

int process_item(const item_tables& tables, const char* key, unsigned flags, item_result& result) {
    return evaluate(&tables, key, flags, result);
}

std::string item_test_line(const char* key) {
    std::string line = key;
    size_t len = line.size();
    if (len >= 1 && len <= 44) line.append(45 - len, ' ');

    item_result result;
    if (process_item(key, 0, result) == NOTSUPPORTED) {
        if (const std::string* message = get_result_message(result))
            append_format(line, " [m|KVR_NOTSUPPORTED] [%s]", message->c_str());
        else
            line += " [m|KVR_NOTSUPPORTED]";
    } else {
        if (result.types & RESULT_UINT64) append_format(line, " [u|%" PRIu64 "]", result.value_uint64);
        if (result.types & RESULT_DOUBLE) append_format(line, " [d|%f]", result.value_double);
        if (result.types & RESULT_STRING) append_format(line, " [s|%s]", result.value_string.c_str());
        if (result.types & RESULT_TEXT) append_format(line, " [t|%s]", result.value_text.c_str());
        if (result.types & RESULT_MESSAGE) append_format(line, " [m|%s]", result.message.c_str());
    }
    line += '\n';
    return line;
}

void test_all_items(const item_line_sink& sink) {
    for (const metric& entry : registry()) {
        if (entry.key == "__UserPerfCounter") continue;
        std::string key = entry.key;
        if ((entry.flags & METRIC_FLAG_USERPARAM) == 0 && entry.test_param) key += "[" + *entry.test_param + "]";
        sink(item_test_line(key.c_str()));
    }
    std::shared_ptr<const item_tables> tables = current_item_tables();
    if (tables != nullptr) {
        for (const metric& entry : tables->user_parameters) sink(item_test_line(entry.key.c_str()));
        for (const alias_entry& alias : tables->aliases) sink(item_test_line(alias.name.c_str()));
    }
    for (const alias_entry& alias : alias_list()) sink(item_test_line(alias.name.c_str()));
}
