#include "kvrsysinfo/common/run.h"

#include <cinttypes>

#include "kvrbase/str.h"
#include "kvrexec/execute.h"
#include "kvrlog/log.h"
#include "kvrsysinfo/item_settings.h"

int execute_command_text(const char* command, item_result& result) {
    std::string output, error;
    if (execute_command(command, &output, &error, get_item_settings().timeout) != SUCCEED) {
        set_result_message(result, error);
        return ITEM_FAIL;
    }
    trim_right(output, " \t\r\n");
    log_write(LOG_LEVEL_DEBUG, "%s() command:'%s' len:%" PRIu64 " cmd_result:'%.20s'", "EXECUTE_STR", command,
              static_cast<uint64_t>(output.size()), output.c_str());
    set_result_text(result, std::move(output));
    return ITEM_OK;
}

int user_parameter(const item_request& request, item_result& result) {
    const char* command = get_request_param(request, 0);
    return execute_command_text(command != nullptr ? command : "", result);
}

int system_run(const item_request& request, item_result& result) {
    if (request.nparam > 2) {
        set_result_message(result, "Too many parameters.");
        return ITEM_FAIL;
    }
    const char* command = get_request_param(request, 0);
    if (command == nullptr || *command == '\0') {
        set_result_message(result, "Invalid first parameter.");
        return ITEM_FAIL;
    }
    const char* mode = get_request_param(request, 1);
    bool wait = mode == nullptr || *mode == '\0' || std::string_view(mode) == "wait";
    if (!wait && std::string_view(mode) != "nowait") {
        set_result_message(result, "Invalid second parameter.");
        return ITEM_FAIL;
    }
    // Logged only once the request is known to be run, so that the log never
    // names a command that was refused.
    log_write(get_item_settings().log_remote_commands == 1 ? LOG_LEVEL_WARNING : LOG_LEVEL_DEBUG,
              "Executing command '%s'", command);
    if (wait) return execute_command_text(command, result);
    if (kvr_execute_nowait(command) != SUCCEED) {
        set_result_message(result, "Cannot execute command.");
        return ITEM_FAIL;
    }
    set_result_uint64(result, 1);
    return ITEM_OK;
}

namespace {

int make_user_parameter(const std::string& key, const std::string& command, metric* entry, std::string* error) {
    char name[2048], params[2048];
    int rc = split_item_key_fixed(key.c_str(), name, sizeof(name), params, sizeof(params));
    if (rc == 0 || (rc == 2 && std::string_view(params) != "*")) {
        *error = "syntax error";
        return -1;
    }
    unsigned flags = METRIC_FLAG_USERPARAM | (rc == 2 ? METRIC_FLAG_PARAMS : 0);
    *entry = {name, flags, user_parameter, command};
    return 0;
}

}  // namespace

int add_user_parameter(std::vector<metric>& into, const std::string& key, const std::string& command,
                       std::string* error) {
    metric entry;
    if (make_user_parameter(key, command, &entry, error) != 0) return -1;
    bool known = find_metric(entry.key) != nullptr;
    for (const metric& added : into) known = known || added.key == entry.key;
    if (known) {
        *error = format_string("key \"%s\" already exists", entry.key.c_str());
        return -1;
    }
    into.push_back(std::move(entry));
    return 0;
}

int add_user_parameter(const std::string& key, const std::string& command, std::string* error) {
    metric entry;
    if (make_user_parameter(key, command, &entry, error) != 0) return -1;
    return register_metric(entry, error);
}
