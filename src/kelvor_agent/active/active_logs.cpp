// The log branch of the active checks: the item's parameters, the budgets of one
// check, the reader's failures counted until the item is not supported, and the
// adapter that hands the reader's values to this thread's value buffer.
#include "kelvor_agent/active/active_logs.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

#include "kelvor_agent/active/log_status.h"
#include "kelvor_agent/agent_config.h"
#include "kelvor_agent/logfiles/logrt.h"
#include "kvrlog/log.h"
#include "kvrsysinfo/item_key.h"

namespace {

constexpr size_t MAX_PARAM_LENGTH = 2048;
constexpr size_t MAX_ENCODING_LENGTH = 32;

// The item's values go to this thread's buffer as persistent values with their
// position, under the item's key and host.
struct log_value_target {
    active_context& ctx;
    const std::string& hostname;
    const std::string& key;
};

int store_log_value(void* context, const log_record& record) {
    auto* target = static_cast<log_value_target*>(context);
    value_fields fields;
    fields.lastlogsize = record.lastlogsize;
    if (record.mtime != nullptr) fields.mtime = *record.mtime;
    return process_value(target->ctx,
                         {.host = target->hostname, .key = target->key, .value = record.value, .fields = fields,
                          .persistent = true});
}

// The file an item's position belongs to: the one held as read last, else
// the file of the list dealt with last, else the item's own file name.
std::string file_read_last(const log_position& position, const char* filename) {
    for (const held_log_file& held : position.held)
        if (held.read_last) return held.filename;
    const logfile_entry* last = nullptr;
    for (const logfile_entry& entry : position.logfiles)
        if (entry.seq > 0 && (last == nullptr || entry.seq > last->seq)) last = &entry;
    return last != nullptr ? last->filename : std::string(filename);
}

// A budget of one check: count × refresh, kept within an int for long intervals.
int budget(long long count, int refresh) {
    return static_cast<int>(std::clamp(count * std::max(refresh, 0), 0LL, static_cast<long long>(INT_MAX)));
}

}  // namespace

int parse_maxlines(const char* text, int default_value, int* maxlines) {
    if (*text == '\0') {
        *maxlines = default_value;
        return 0;
    }
    long value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (std::isdigit(static_cast<unsigned char>(*p)) == 0 || p - text >= 5) return -1;
        value = value * 10 + (*p - '0');
    }
    if (value < 1 || value > 1000) return -1;
    *maxlines = static_cast<int>(value);
    return 0;
}

void process_log_check(active_context& ctx, active_metric& metric, int is_logrt, int max_lines_per_second,
                       const std::string& hostname) {
    std::string failure;  // a parameter fault
    std::string reader_error;
    int ret = 0;

    char params[MAX_PARAM_LENGTH];
    char filename[MAX_PARAM_LENGTH];
    char pattern[MAX_PARAM_LENGTH] = "";
    char encoding[MAX_ENCODING_LENGTH] = "";
    char maxlines_text[MAX_PARAM_LENGTH] = "";
    char mode[MAX_PARAM_LENGTH] = "";
    char output_template[MAX_PARAM_LENGTH] = "";
    int maxlines = 0;

    int split = split_item_key_fixed(metric.key.c_str(), nullptr, 0, params, sizeof params);
    if (split == 0) {
        failure = "Invalid item key format.";
    } else if (split == 1) {
        failure = "Invalid number of parameters.";
    } else if (count_key_params(params) > 6) {
        failure = "Too many parameters.";
    } else if (copy_key_param(params, 1, filename, sizeof filename) != 0) {
        failure = "Invalid first parameter.";
    } else {
        if (copy_key_param(params, 2, pattern, sizeof pattern) != 0) *pattern = '\0';
        if (copy_key_param(params, 3, encoding, sizeof encoding) != 0) *encoding = '\0';
        for (char* p = encoding; *p != '\0'; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
        if (copy_key_param(params, 4, maxlines_text, sizeof maxlines_text) != 0) *maxlines_text = '\0';
        if (copy_key_param(params, 5, mode, sizeof mode) != 0) *mode = '\0';
        if (copy_key_param(params, 6, output_template, sizeof output_template) != 0) *output_template = '\0';

        if (parse_maxlines(maxlines_text, max_lines_per_second, &maxlines) != 0) {
            failure = "Invalid fourth parameter.";
        } else if (*mode == '\0' || std::strcmp(mode, "all") == 0) {
            metric.start_at_end = 0;
        } else if (std::strcmp(mode, "skip") != 0) {
            failure = "Invalid fifth parameter.";
        }
    }

    if (!failure.empty()) {
        ret = -1;
    } else {
        log_value_target target{ctx, hostname, metric.key_orig};
        log_reading reading;
        reading.options = log_read_options{encoding, &ctx.regexps, pattern, output_template};
        reading.analyse_budget = budget(4LL * maxlines, metric.refresh);
        reading.send_budget = budget(maxlines, metric.refresh);
        reading.sink = log_value_sink{&store_log_value, &target};
        reading.hold_files = log_files_held(agent_config());
        reading.max_held_files = agent_config().max_held_log_files;
        log_position& position = metric.log;
        // The position fields that the server's list and the event log items share.
        position.lastlogsize = metric.lastlogsize;
        position.mtime = metric.mtime;
        position.start_at_end = metric.start_at_end;
        int error_count = position.error_count;
        const int analyse_budget = reading.analyse_budget, send_budget = reading.send_budget;
        process_logrt(is_logrt, filename, position, reading, &reader_error);
        const int sent = std::max(send_budget - reading.send_budget, 0);
        const int analysed = std::max(analyse_budget - reading.analyse_budget, sent);
        record_log_check(&ctx, log_check_report{metric.key_orig, file_read_last(position, filename),
                                                position.lastlogsize, static_cast<uint64_t>(sent),
                                                static_cast<uint64_t>(analysed - sent)});
        metric.lastlogsize = position.lastlogsize;
        metric.mtime = position.mtime;
        metric.start_at_end = position.start_at_end;
        if (error_count > 0 && position.error_count == error_count) position.error_count = 0;
        if (position.error_count >= 3) ret = -1;
        else if (!reader_error.empty())
            log_write(LOG_LEVEL_DEBUG, "log check \"%s\" failed (%d in a row): %s", metric.key.c_str(),
                      position.error_count, reader_error.c_str());
    }

    if (ret == -1) {
        metric.log.error_count = 0;
        metric.log.held.clear();
        metric.state = 1;
        const std::string& reason =
            !failure.empty() ? failure : !reader_error.empty() ? reader_error : std::string("KVR_NOTSUPPORTED");
        log_write(LOG_LEVEL_WARNING, "active check \"%s\" is not supported: %s", metric.key.c_str(), reason.c_str());
        value_fields fields;
        fields.lastlogsize = metric.lastlogsize;
        if (is_logrt == 1) fields.mtime = metric.mtime;
        process_value(ctx, {.host = hostname, .key = metric.key_orig, .value = reason, .state = 1, .fields = fields});
    }
}
