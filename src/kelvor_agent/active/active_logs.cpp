// The log branch of the active checks: the item's parameters, the budgets of one
// check, the reader's failures counted until the item is not supported, and the
// adapter that hands the reader's values to this thread's value buffer.
#include "kelvor_agent/active/active_logs.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

#include "kelvor_agent/logfiles/logrt.h"
#include "kvrlog/log.h"
#include "kvrsysinfo/item_key.h"

namespace {

constexpr size_t MAX_PARAM_LENGTH = 2048;
constexpr size_t MAX_ENCODING_LENGTH = 32;

int store_log_value(void* context, const char*, unsigned short, const char* host, const char* key,
                    const char* value, unsigned char state, const uint64_t* lastlogsize, const int* mtime,
                    const unsigned long* timestamp, const char* source, const unsigned short* severity,
                    const unsigned long* logeventid, unsigned char persistent) {
    value_fields fields;
    if (lastlogsize != nullptr) fields.lastlogsize = *lastlogsize;
    if (mtime != nullptr) fields.mtime = *mtime;
    if (timestamp != nullptr) fields.timestamp = static_cast<int>(*timestamp);
    if (source != nullptr) fields.source = source;
    if (severity != nullptr) fields.severity = *severity;
    if (logeventid != nullptr) fields.event_id = static_cast<int>(*logeventid);
    return process_value(*static_cast<active_context*>(context), host, key, value, state, fields, persistent != 0);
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
        int analyse_budget = budget(4LL * maxlines, metric.refresh);
        int send_budget = budget(maxlines, metric.refresh);
        log_value_sink sink{&store_log_value, &ctx};
        int error_count = metric.error_count;
        process_logrt(is_logrt, filename, &metric.lastlogsize, &metric.mtime, &metric.start_at_end,
                      &metric.in_long_record, &metric.file_id_kind, &metric.error_count, &reader_error,
                      &metric.logfiles, encoding, &ctx.regexps, pattern, output_template, &analyse_budget,
                      &send_budget, sink, ctx.host.c_str(), ctx.port, hostname.c_str(), metric.key_orig.c_str());
        if (error_count > 0 && metric.error_count == error_count) metric.error_count = 0;
        if (metric.error_count >= 3) ret = -1;
        else if (!reader_error.empty())
            log_write(LOG_LEVEL_DEBUG, "log check \"%s\" failed (%d in a row): %s", metric.key.c_str(),
                      metric.error_count, reader_error.c_str());
    }

    if (ret == -1) {
        metric.error_count = 0;
        metric.state = 1;
        const std::string& reason =
            !failure.empty() ? failure : !reader_error.empty() ? reader_error : std::string("KVR_NOTSUPPORTED");
        log_write(LOG_LEVEL_WARNING, "active check \"%s\" is not supported: %s", metric.key.c_str(), reason.c_str());
        value_fields fields;
        fields.lastlogsize = metric.lastlogsize;
        if (is_logrt == 1) fields.mtime = metric.mtime;
        process_value(ctx, hostname, metric.key_orig, reason, 1, fields, false);
    }
}
