// The web page items (web.page.get, .perf, .regexp) against a scripted web
// server through a socket pair (scripted_peer.h): any status line, headers,
// plain or chunked bodies, redirects, cut into segments of the input's choosing,
// then the server closes.
//
// Beyond the sanitizers it checks that the check sent one well-formed request;
// that web.page.get gives the response as it came, up to its first NUL byte and
// its size limit, without the line ends at its end; that .perf measured a time;
// and that .regexp gives the first line (without its line end) that the pattern
// matches: the status code of a status line, or the target of a redirect.
//
// Input (FuzzedDataProvider): the item, the path and a long-body flag first,
// then the segments.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "kvrlog/log.h"
#include "kvrsysinfo/common/http.h"
#include "kvrsysinfo/item_key.h"
#include "kvrsysinfo/item_result.h"
#include "scripted_peer.h"

namespace {

constexpr size_t page_limit = 65535;  // web.page.get keeps this much of a response

const char* const paths[] = {"", "index.html", "a/b?c=d&e=%20", "x y"};

// What each regular expression item must give, worked out by hand.
struct line_rule {
    const char* pattern;
    const char* output;
    std::optional<std::string> (*value)(const std::string& line);
};

std::optional<std::string> status_code(const std::string& line) {
    // "HTTP/1." and 0 or 1, a space, and the digits after it.
    if (line.size() < 10 || line.compare(0, 7, "HTTP/1.") != 0 || (line[7] != '0' && line[7] != '1') ||
        line[8] != ' ')
        return std::nullopt;
    size_t end = 9;
    while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
    if (end == 9) return std::nullopt;
    return line.substr(9, end - 9);
}

std::optional<std::string> location(const std::string& line) {
    if (line.compare(0, 10, "Location: ") != 0) return std::nullopt;
    return "<" + line.substr(10) + ">";
}

const line_rule rules[] = {{"^HTTP/1\\.[01] ([0-9]+)", "\\1", status_code}, {"^Location: (.*)", "<\\1>", location}};

std::string quoted(const std::string& parameter) {
    std::string out = "\"";
    for (char c : parameter) {
        if (c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

using item_handler = int (*)(const item_request&, item_result&);

void run(const std::string& key, item_handler handler, scripted_peer& peer, item_result& result) {
    item_request request;
    FUZZ_CHECK(parse_item_request(key.c_str(), &request) == 0, "parsing %s", key.c_str());
    arm_peer(&peer);
    const int rc = handler(request, result);
    arm_peer(nullptr);
    FUZZ_CHECK(rc == 0, "%s failed: %s", key.c_str(), result.message.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log_open(LOG_TYPE_CONSOLE, LOG_LEVEL_EMPTY, nullptr, 0, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider provider(data, size);
    const int item = provider.ConsumeIntegralInRange<int>(0, 3);  // get, perf, two expressions
    const char* path = provider.PickValueInArray(paths);
    const bool long_body = provider.ConsumeIntegralInRange<int>(0, 7) == 0;
    scripted_peer peer;
    peer.take_segments(provider, 3000, 32768, false);
    if (long_body) {
        // Past what web.page.get keeps, in one more segment of its own.
        const std::string body(page_limit + 100, 'x');
        peer.stream += body;
        peer.segments.push_back(body.size());
    }
    const std::string& stream = peer.stream;

    std::string key;
    item_handler handler = web_page_regexp;
    switch (item) {
        case 0:
            key = "web.page.get[127.0.0.1," + quoted(path) + "]";
            handler = web_page_get;
            break;
        case 1:
            key = "web.page.perf[127.0.0.1," + quoted(path) + "]";
            handler = web_page_perf;
            break;
        default: {
            const line_rule& rule = rules[item - 2];
            key = "web.page.regexp[127.0.0.1," + quoted(path) + ",," + quoted(rule.pattern) + ",," +
                  quoted(rule.output) + "]";
        }
    }
    item_result result;
    run(key, handler, peer, result);
    FUZZ_CHECK(peer.peer_fd != -1, "%s did not connect", key.c_str());
    const std::string request = peer.sent_by_check();
    const std::string want_request =
        std::string("GET /") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    FUZZ_CHECK(request == want_request, "%s sent [%s]", key.c_str(), request.c_str());
    peer.reset();

    // The text as the items see it: up to the first NUL.
    const std::string text = stream.substr(0, stream.find('\0'));
    switch (item) {
        case 0: {
            std::string want = text.substr(0, page_limit);
            while (!want.empty() && (want.back() == '\r' || want.back() == '\n')) want.pop_back();
            const std::string* value = get_result_text(result);
            FUZZ_CHECK(value != nullptr && *value == want, "web.page.get gave %zu bytes for %zu (%zu sent)",
                       value != nullptr ? value->size() : 0, want.size(), stream.size());
            break;
        }
        case 1: {
            const double* value = get_result_double(result);
            FUZZ_CHECK(value != nullptr && *value > 0, "web.page.perf gave %f", value != nullptr ? *value : -1.0);
            break;
        }
        default: {
            const line_rule& rule = rules[item - 2];
            std::string want;
            for (size_t start = 0; start < text.size();) {
                const size_t lf = text.find('\n', start);
                std::string line = text.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (std::optional<std::string> found = rule.value(line)) {
                    want = *found;
                    break;
                }
                if (lf == std::string::npos) break;
                start = lf + 1;
            }
            const std::string* value = get_result_text(result);
            FUZZ_CHECK(value != nullptr && *value == want, "%s gave [%s], not [%s]", rule.pattern,
                       value != nullptr ? value->c_str() : "(none)", want.c_str());
        }
    }
    return 0;
}
