#include "kvrsysinfo/common/http.h"

#include <cstring>

#include "kvrbase/per_thread.h"
#include "kvrbase/str.h"
#include "kvrcommon/clock.h"
#include "kvrcommon/numbers.h"
#include "kvrcomms/comms.h"
#include "kvrcomms/comms_socket.h"
#include "kvrlog/log.h"
#include "kvrregexp/regexp.h"
#include "kvrsysinfo/common/net.h"
#include "kvrsysinfo/item_settings.h"
#include "threads/threads.h"

namespace {

constexpr size_t request_area = 2048;
constexpr size_t max_path_length = 2047;
constexpr size_t get_buffer_size = 65536;
constexpr size_t regexp_buffer_size = 1048576;

struct page_params {
    const char* host = nullptr;
    const char* path = "";
    unsigned short port = 80;
};

bool empty_param(const char* p) { return p == nullptr || *p == '\0'; }

// The reason of the last failure: the transport's text, or the socket's own
// error when the page was being read.
per_thread<std::string> read_errors;

void set_transport_error_from_socket() {
    int code = net_last_error();
    read_errors.get() = "recv() failed: " + net_error_text(code);
}

const char* fetch_error_text() {
    const std::string& read_error = read_errors.get();
    return read_error.empty() ? kvr_tcp_error() : read_error.c_str();
}

// Host, path and port, shared by the three items. A carriage return or line
// feed in the host or path would start a header of its own in the request.
int get_page_params(const item_request& request, item_result& result, page_params* out) {
    out->host = get_request_param(request, 0);
    if (empty_param(out->host) || strpbrk(out->host, "\r\n") != nullptr) {
        set_result_message(result, "Invalid first parameter.");
        return -1;
    }
    const char* path = get_request_param(request, 1);
    if (path != nullptr) out->path = path;
    if (strlen(out->path) > max_path_length || strpbrk(out->path, "\r\n") != nullptr) {
        set_result_message(result, "Invalid second parameter.");
        return -1;
    }
    const char* port = get_request_param(request, 2);
    if (!empty_param(port) && parse_uint_range(port, strlen(port), &out->port, 0, 65535) != 0) {
        set_result_message(result, "Invalid third parameter.");
        return -1;
    }
    return 0;
}

}  // namespace

std::string build_http_request(const char* host, const char* path) {
    std::string request = format_string("GET /%s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n", path, host);
    if (request.size() > request_area - 1) request.resize(request_area - 1);
    return request;
}

// Reads the response until the server closes, up to the unframed message
// limit, keeping only what the caller can take: a large page costs no more
// memory than the caller's buffer.
int web_page_fetch(const char* host, const char* path, unsigned short port, std::string* response, size_t size) {
    int timeout = get_item_settings().timeout;
    kvr_socket s;
    int rc = 1;
    read_errors.get().clear();
    if (kvr_tcp_connect(&s, item_source_ip(), host, port, timeout) == 0) {
        std::string request = build_http_request(host, path);
        if (kvr_tcp_send(&s, request.data(), request.size(), 0, timeout) == 0) {
            size_t keep = response != nullptr && size > 0 ? size - 1 : 0;
            std::string page;
            bool text_ended = false;  // a NUL byte ends the text
            uint64_t received = 0;
            char chunk[16384];
            for (;;) {
                if (received >= KVR_MAX_UNFRAMED_SIZE) {
                    rc = 0;
                    break;
                }
                // Each read waits up to Timeout, in one-second slices that end
                // early when the agent stops.
                int ready = 0;
                for (int waited = 0; ready == 0 && waited < timeout && !kvr_stop_requested(); waited++)
                    ready = net_wait(s.socket, false, 1000);
                if (ready != 1) {
                    read_errors.get() = ready < 0 ? "recv() failed: " + net_error_text(net_last_error())
                                                  : std::string("recv() failed: timed out");
                    break;
                }
                int64_t n = net_recv(s.socket, chunk, sizeof(chunk));
                if (n == NET_WOULD_BLOCK) continue;
                if (n < 0) {
                    set_transport_error_from_socket();
                    break;
                }
                if (n == 0) {
                    rc = 0;
                    break;
                }
                received += static_cast<uint64_t>(n);
                if (text_ended || page.size() >= keep) continue;
                size_t take = static_cast<size_t>(n);
                if (const void* nul = memchr(chunk, '\0', take)) {
                    take = static_cast<size_t>(static_cast<const char*>(nul) - chunk);
                    text_ended = true;
                }
                if (take > keep - page.size()) take = keep - page.size();
                page.append(chunk, take);
            }
            if (rc == 0 && response != nullptr) *response = std::move(page);
        }
    }
    if (rc != 0) log_write(LOG_LEVEL_DEBUG, "HTTP get error: %s", fetch_error_text());
    kvr_tcp_close(&s);
    return rc;
}

std::optional<std::string> substitute_first_line(const std::string& text, const char* pattern,
                                                 const char* output_template) {
    size_t start = 0;
    while (start < text.size()) {
        size_t lf = text.find('\n', start);
        size_t end = lf == std::string::npos ? text.size() : lf;
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (std::optional<std::string> value = regex_substitute(line.c_str(), pattern, output_template)) return value;
        if (lf == std::string::npos) break;
        start = lf + 1;
    }
    return std::nullopt;
}

int web_page_get(const item_request& request, item_result& result) {
    if (request.nparam > 3) {
        set_result_message(result, "Too many parameters.");
        return ITEM_FAIL;
    }
    page_params p;
    if (get_page_params(request, result, &p) != 0) return ITEM_FAIL;
    std::string page;
    if (web_page_fetch(p.host, p.path, p.port, &page, get_buffer_size) == 0) {
        trim_right(page, "\r\n");
        set_result_text(result, std::move(page));
    } else {
        set_result_text(result, "");
    }
    return ITEM_OK;
}

int web_page_perf(const item_request& request, item_result& result) {
    if (request.nparam > 3) {
        set_result_message(result, "Too many parameters.");
        return ITEM_FAIL;
    }
    page_params p;
    if (get_page_params(request, result, &p) != 0) return ITEM_FAIL;
    double start = get_time_double();
    double value = 0;
    if (web_page_fetch(p.host, p.path, p.port, nullptr, 0) == 0) value = get_time_double() - start;
    set_result_double(result, value);
    return ITEM_OK;
}

int web_page_regexp(const item_request& request, item_result& result) {
    if (request.nparam > 6) {
        set_result_message(result, "Too many parameters.");
        return ITEM_FAIL;
    }
    if (request.nparam < 4) {
        set_result_message(result, "Invalid number of parameters.");
        return ITEM_FAIL;
    }
    page_params p;
    if (get_page_params(request, result, &p) != 0) return ITEM_FAIL;
    const char* pattern = get_request_param(request, 3);
    if (pattern == nullptr) pattern = "";
    const char* length = get_request_param(request, 4);
    if (!empty_param(length) && parse_uint_range(length, strlen(length), static_cast<void*>(nullptr), 0, 0, 2147483646) != 0) {
        set_result_message(result, "Invalid fifth parameter.");
        return ITEM_FAIL;
    }
    const char* output = get_request_param(request, 5);
    if (empty_param(output)) output = "\\0";
    std::string page;
    std::string value;
    if (web_page_fetch(p.host, p.path, p.port, &page, regexp_buffer_size) == 0) {
        if (std::optional<std::string> found = substitute_first_line(page, pattern, output)) value = std::move(*found);
    }
    set_result_text(result, std::move(value));
    return ITEM_OK;
}
