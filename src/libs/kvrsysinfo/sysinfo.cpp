#include "kvrsysinfo/sysinfo.h"

#include <cinttypes>
#include <cstring>
#include <vector>

#include "kvrcommon/alias.h"
#include "kvrcommon/str.h"
#include "kvrlog/log.h"
#include "kvrsysinfo/item_settings.h"
#include "kvrsysinfo/user_command.h"

namespace {

std::vector<metric>& registry() {
    static std::vector<metric> entries;
    return entries;
}

}  // namespace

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
    init_item_result(result);
    const char* text = get_alias(key);

    item_request request;
    if (parse_item_request(text, &request) != 0) {
        set_result_message(result, "Invalid item key format.");
        return NOTSUPPORTED;
    }
    if (get_item_settings().enable_remote_commands != 1 && (flags & PROCESS_FLAG_LOCAL) == 0 &&
        request.key == "system.run") {
        set_result_message(result, "Remote commands are not enabled.");
        return NOTSUPPORTED;
    }
    const metric* entry = find_metric(request.key);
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
    for (const alias_entry& alias : alias_list()) sink(item_test_line(alias.name.c_str()));
}
