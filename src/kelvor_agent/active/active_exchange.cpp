#include "kelvor_agent/active/active_exchange.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "kelvor_agent/agent_config.h"
#include "kvrbase/str.h"
#include "kvrbase/utf8.h"
#include "kvrcommon/alias.h"
#include "kvrcommon/clock.h"
#include "kvrcommon/numbers.h"
#include "kvrcomms/comms.h"
#include "kvrjson/json.h"
#include "kvrjson/json_parser.h"
#include "kvrlog/log.h"
#include "kvrsysinfo/sysinfo.h"
#include "kvrtls/tls.h"
#include "threads/threads.h"

namespace {

constexpr size_t max_tag_value = 2048;  // values of the answer: up to 2047 characters
constexpr int max_host_metadata = 255;
constexpr int max_delay = 86400;  // seconds: one day

int now_seconds() {
    timestamp ts;
    get_unique_timestamp(&ts);
    return ts.sec;
}

const char* source_ip() {
    const std::optional<std::string>& ip = agent_config().source_ip;
    return ip ? ip->c_str() : nullptr;
}

// The connection of one exchange, with the TLS handshake TLSConnect asks for:
// a failed handshake fails the exchange as a refused connection does.
int connect_to_server(const active_context& ctx, kvr_socket* s, int timeout) {
    if (kvr_tcp_connect(s, source_ip(), ctx.host.c_str(), ctx.port, timeout) != 0) return -1;
    if (tls_connect_connection(s, timeout) == 0) return 0;
    kvr_tcp_close(s);
    return -1;
}

int cannot_parse() {
    log_write(LOG_LEVEL_ERR, "cannot parse list of active checks: %s", kvr_json_last_error());
    return -1;
}

void missing_tag(const char* tag) { log_write(LOG_LEVEL_WARNING, "cannot retrieve value of tag \"%s\"", tag); }

// A value of the answer that must be there and not be empty.
bool read_required(const kvr_json_parse& jp, const char* tag, char* buffer) {
    return kvr_json_value_of(jp, tag, buffer, max_tag_value) == SUCCEED && buffer[0] != '\0';
}

// A check interval: a whole number of seconds, at least 1. The server's text
// is otherwise taken as it stands; anything else would schedule the item
// again and again in one pass.
bool parse_delay(const char* text, int* delay) {
    uint64_t value = 0;
    if (parse_uint_range(text, strlen(text), &value, 1, INT32_MAX) != 0) return false;
    *delay = static_cast<int>(value);
    return true;
}

// 0, or -1 when the element is new and the list is full.
int parse_data_element(active_context& ctx, const kvr_json_parse& element) {
    char key[max_tag_value], key_orig[max_tag_value], delay_text[max_tag_value], lastlogsize_text[max_tag_value];
    char mtime_text[max_tag_value];
    if (!read_required(element, "key", key)) {
        missing_tag("key");
        return 0;
    }
    if (!read_required(element, "key_orig", key_orig)) copy_bounded(key_orig, key, sizeof(key_orig));
    int delay = 0;
    if (!read_required(element, "delay", delay_text) || !parse_delay(delay_text, &delay)) {
        missing_tag("delay");
        return 0;
    }
    if (delay > max_delay) {
        // The schedule and the log budgets multiply the delay; no server needs more.
        log_write(LOG_LEVEL_WARNING,
                  "delay of active check \"%s\" is %d seconds, more than a day: checked every %d seconds", key, delay,
                  max_delay);
        delay = max_delay;
    }
    uint64_t lastlogsize = 0;
    if (kvr_json_value_of(element, "lastlogsize", lastlogsize_text, sizeof(lastlogsize_text)) != SUCCEED ||
        parse_uint64(lastlogsize_text, &lastlogsize) != 0) {
        missing_tag("lastlogsize");
        return 0;
    }
    int mtime = 0;
    if (!read_required(element, "mtime", mtime_text))
        missing_tag("mtime");
    else
        mtime = atoi(mtime_text);
    return add_check(ctx.list, get_alias(key), key_orig, delay, lastlogsize, mtime);
}

// A stop request is looked at once every this many elements of a list.
constexpr size_t stop_check_elements = 1024;

int stopped_parsing(const active_context& ctx) {
    log_write(LOG_LEVEL_INFORMATION, "parsing of the list of active checks from [%s:%hu] stopped: the agent is stopping",
              ctx.host.c_str(), ctx.port);
    return -1;
}

void parse_regexp_element(active_context& ctx, const kvr_json_parse& element) {
    char name[max_tag_value], expression[max_tag_value], type[max_tag_value], delimiter[max_tag_value],
        case_sensitive[max_tag_value];
    if (kvr_json_value_of(element, "name", name, sizeof(name)) != SUCCEED) return missing_tag("name");
    if (!read_required(element, "expression", expression)) return missing_tag("expression");
    if (!read_required(element, "expression_type", type)) return missing_tag("expression_type");
    if (kvr_json_value_of(element, "exp_delimiter", delimiter, sizeof(delimiter)) != SUCCEED)
        return missing_tag("exp_delimiter");
    if (!read_required(element, "case_sensitive", case_sensitive)) return missing_tag("case_sensitive");
    add_global_regexp(ctx.regexps, name, expression, atoi(type), delimiter[0], atoi(case_sensitive));
}

// The value of HostMetadataItem as the server may receive it, or nothing.
std::optional<std::string> host_metadata_from_item(const std::string& key) {
    item_result result;
    const std::string* value = nullptr;
    if (process_item(key.c_str(), PROCESS_FLAG_LOCAL, result) == SUCCEED) value = get_result_string(result);
    if (value == nullptr) {
        log_write(LOG_LEVEL_WARNING,
                  "cannot get host metadata using \"%s\" item specified by \"HostMetadataItem\" configuration parameter",
                  key.c_str());
        return std::nullopt;
    }
    if (is_valid_utf8(*value) != 0) {
        log_write(LOG_LEVEL_WARNING,
                  "cannot get host metadata using \"%s\" item specified by \"HostMetadataItem\" configuration parameter:"
                  " returned value is not an UTF-8 string",
                  key.c_str());
        return std::nullopt;
    }
    if (utf8_length(*value) > static_cast<size_t>(max_host_metadata)) {
        log_write(LOG_LEVEL_WARNING,
                  "the returned value of \"%s\" item specified by \"HostMetadataItem\" configuration parameter is too "
                  "long, using first %d characters",
                  key.c_str(), max_host_metadata);
        return value->substr(0, utf8_prefix_bytes(*value, max_host_metadata));
    }
    return *value;
}

}  // namespace

void init_active_metrics(active_context& ctx, int now) {
    log_write(LOG_LEVEL_DEBUG, "In init_active_metrics()");
    clear_active_metric_list(ctx.list);
    if (ctx.buffer.capacity == 0) {
        log_write(LOG_LEVEL_DEBUG, "buffer: first allocation for %d elements", agent_config().buffer_size);
        init_value_buffer(ctx.buffer, agent_config().buffer_size, now);
    }
    clear_global_regexps(ctx.regexps);
}

void free_active_metrics(active_context& ctx) {
    log_write(LOG_LEVEL_DEBUG, "In free_active_metrics()");
    clear_active_metric_list(ctx.list);
    clear_global_regexps(ctx.regexps);
}

namespace {

// A list that cannot be opened. The JSON reader gives no reason for a text
// that holds nothing but blanks; the answer may well have held more, after a
// NUL byte that ends its text.
int cannot_open_list(const char* text) {
    if (text[strspn(text, " \t\r\n")] != '\0') return cannot_parse();
    log_write(LOG_LEVEL_ERR, "cannot parse list of active checks: %s",
              "the answer holds no text before its end or its first NUL byte");
    return -1;
}

}  // namespace

int parse_list_of_checks(active_context& ctx, const char* text) {
    log_write(LOG_LEVEL_DEBUG, "In parse_list_of_checks()");
    disable_all_metrics(ctx.list);

    kvr_json_parse jp, data;
    char response[max_tag_value], info[max_tag_value];
    if (kvr_json_open(text, jp) != SUCCEED) return cannot_open_list(text);
    if (kvr_json_value_of(jp, "response", response, sizeof(response)) != SUCCEED) return cannot_parse();
    if (strcmp(response, "success") != 0) {
        if (kvr_json_value_of(jp, "info", info, sizeof(info)) == SUCCEED)
            log_write(LOG_LEVEL_WARNING, "no active checks on server [%s:%hu]: %s", ctx.host.c_str(), ctx.port, info);
        else
            log_write(LOG_LEVEL_WARNING, "no active checks on server");
        return -1;
    }
    if (kvr_json_enter_by_name(jp, "data", data) != SUCCEED) return cannot_parse();
    size_t seen = 0, over_limit = 0;
    for (const char* p = kvr_json_next(data, nullptr); p != nullptr; p = kvr_json_next(data, p)) {
        if (++seen % stop_check_elements == 0 && kvr_stop_requested()) return stopped_parsing(ctx);
        kvr_json_parse element;
        if (kvr_json_enter(p, element) != SUCCEED || *element.start != '{') return cannot_parse();
        if (parse_data_element(ctx, element) != 0) ++over_limit;
    }
    if (over_limit != 0)
        log_write(LOG_LEVEL_WARNING,
                  "active checks from [%s:%hu] beyond the limit of %" PRIu64 " per server are ignored (%" PRIu64
                  " of this list)",
                  ctx.host.c_str(), ctx.port, static_cast<uint64_t>(ctx.list.limit), static_cast<uint64_t>(over_limit));

    clear_global_regexps(ctx.regexps);
    kvr_json_parse regexps;
    if (kvr_json_enter_by_name(jp, "regexp", regexps) != SUCCEED) return 0;
    seen = 0;
    for (const char* p = kvr_json_next(regexps, nullptr); p != nullptr; p = kvr_json_next(regexps, p)) {
        if (++seen % stop_check_elements == 0 && kvr_stop_requested()) return stopped_parsing(ctx);
        kvr_json_parse element;
        if (kvr_json_enter(p, element) != SUCCEED || *element.start != '{') return cannot_parse();
        parse_regexp_element(ctx, element);
    }
    return 0;
}

std::string build_active_checks_request() {
    std::shared_ptr<const agent_config_values> live = live_config();
    const agent_config_values& cfg = *live;
    kvr_json j;
    kvr_json_init(j, KVR_JSON_STATIC_AREA);
    kvr_json_add_string(j, "request", "active checks", KVR_JSON_TYPE_STRING);
    kvr_json_add_string(j, "host", cfg.hostname.value_or("").c_str(), KVR_JSON_TYPE_STRING);
    std::optional<std::string> metadata = cfg.host_metadata;
    if (!metadata && cfg.host_metadata_item) metadata = host_metadata_from_item(*cfg.host_metadata_item);
    if (metadata) kvr_json_add_string(j, "host_metadata", metadata->c_str(), KVR_JSON_TYPE_STRING);
    if (cfg.listen_ip) {
        std::string first(split_list(*cfg.listen_ip, ',').front());
        kvr_json_add_string(j, "ip", first.c_str(), KVR_JSON_TYPE_STRING);
    }
    if (cfg.listen_port != 10050) kvr_json_add_uint64(j, "port", static_cast<uint64_t>(cfg.listen_port));
    return j.buffer;
}

int refresh_active_checks(active_context& ctx) {
    log_write(LOG_LEVEL_DEBUG, "In %s() host:'%s' port:%hu", "refresh_active_checks", ctx.host.c_str(), ctx.port);
    std::string request = build_active_checks_request();

    int ret = -1;
    const int timeout = live_config()->timeout;
    kvr_socket s;
    if (connect_to_server(ctx, &s, timeout) == 0) {
        log_write(LOG_LEVEL_DEBUG, "sending [%s]", request.c_str());
        if (kvr_tcp_send(&s, request.data(), request.size(), KVR_TCP_FRAMED, timeout) == 0) {
            log_write(LOG_LEVEL_DEBUG, "before read");
            if (kvr_tcp_recv(&s, KVR_TCP_READ_TO_END, timeout) >= 0) {
                ret = 0;
                log_write(LOG_LEVEL_DEBUG, "got [%s]", s.buffer);
                if (ctx.last_refresh_result != 0)
                    log_write(LOG_LEVEL_WARNING, "active check configuration update from [%s:%hu] is working again",
                              ctx.host.c_str(), ctx.port);
                parse_list_of_checks(ctx, s.buffer);
            }
        }
        kvr_tcp_close(&s);
    }
    if (ret != 0 && ctx.last_refresh_result == 0)
        log_write(LOG_LEVEL_WARNING, "active check configuration update from [%s:%hu] started to fail (%s)",
                  ctx.host.c_str(), ctx.port, kvr_tcp_error());
    ctx.last_refresh_result = ret;
    return ret;
}

int check_response(const char* text) {
    log_write(LOG_LEVEL_DEBUG, "In %s() response:'%s'", "check_response", text);
    kvr_json_parse jp;
    char response[max_tag_value], info[max_tag_value];
    if (kvr_json_open(text, jp) != SUCCEED || kvr_json_value_of(jp, "response", response, sizeof(response)) != SUCCEED)
        return -1;
    if (strcmp(response, "success") != 0) return -1;
    if (kvr_json_value_of(jp, "info", info, sizeof(info)) == SUCCEED)
        log_write(LOG_LEVEL_DEBUG, "info from server: '%s'", info);
    return 0;
}

int send_buffer(active_context& ctx) {
    value_buffer& buffer = ctx.buffer;
    log_write(LOG_LEVEL_DEBUG, "In %s() host:'%s' port:%d values:%d/%d", "send_buffer", ctx.host.c_str(), ctx.port,
              static_cast<int>(buffer.data.size()), static_cast<int>(buffer.capacity));
    if (buffer.data.empty()) return 0;
    int now = now_seconds();
    if (buffer_backing_off(buffer, now)) {
        log_write(LOG_LEVEL_DEBUG, "Will not send now. Now %d next retry %d", now, buffer.next_retry);
        return 0;
    }
    std::shared_ptr<const agent_config_values> cfg = live_config();
    if (!buffer_due(buffer, now, cfg->buffer_send)) return 0;

    int timeout = std::min(cfg->timeout * static_cast<int>(buffer.data.size()), 60);
    const char* failed = nullptr;
    kvr_socket s;
    if (connect_to_server(ctx, &s, timeout) != 0) {
        failed = "[connect] ";
    } else {
        // Built once the server is there: a server that refuses costs no serialisation.
        timestamp ts;
        get_unique_timestamp(&ts);
        std::string document = build_agent_data(buffer, ts.sec, ts.ns);
        log_write(LOG_LEVEL_DEBUG, "JSON before sending [%s]", document.c_str());
        if (kvr_tcp_send(&s, document.data(), document.size(), KVR_TCP_FRAMED, timeout) != 0) {
            failed = "[send] ";
        } else if (kvr_tcp_recv(&s, 0, timeout) < 0) {
            failed = "[recv] ";
        } else {
            log_write(LOG_LEVEL_DEBUG, "JSON back [%s]", s.buffer);
            log_write(LOG_LEVEL_DEBUG, "%s", check_response(s.buffer) == 0 ? "OK" : "NOT OK");
        }
        kvr_tcp_close(&s);
    }

    if (failed != nullptr) {
        if (buffer.failing_since == 0) {
            log_write(LOG_LEVEL_WARNING, "active check data upload to [%s:%hu] started to fail (%s%s)",
                      ctx.host.c_str(), ctx.port, failed, kvr_tcp_error());
            buffer.failing_since = now;
        }
        log_write(LOG_LEVEL_DEBUG, "send value error: %s %s", failed, kvr_tcp_error());
        buffer_upload_failed(buffer, now, cfg->buffer_send);
        return -1;
    }
    buffer_clear(buffer, now);
    if (buffer.failing_since != 0) {
        log_write(LOG_LEVEL_WARNING, "active check data upload to [%s:%hu] is working again", ctx.host.c_str(),
                  ctx.port);
        buffer.failing_since = 0;
    }
    return 0;
}

int process_value(active_context& ctx, const value_record& record) {
    log_write(LOG_LEVEL_DEBUG, "In %s() key:'%s:%s' value:'%s'", "process_value", record.host.c_str(),
              record.key.c_str(), record.value.c_str());
    // A full buffer is flushed before it has to evict. Uploads that are due by
    // time wait for the loop's once-a-second step, so that they do not stop a
    // pass halfway; so do the retries after a failure, with a back-off, since a
    // try before every value would serialise the whole buffer each time.
    if (ctx.buffer.failing_since == 0 && buffer_full(ctx.buffer)) send_buffer(ctx);
    return buffer_store(ctx.buffer, record);
}
