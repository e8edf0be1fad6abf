#include "kvrcommon/addr.h"

#include <cctype>

#include "kvrbase/str.h"
#include "kvrcommon/numbers.h"
#include "kvrlog/log.h"

namespace {

int traced(const char* function, int result) {
    log_write(LOG_LEVEL_DEBUG, "End of %s():%s", function, result == 0 ? "SUCCEED" : "FAIL");
    return result;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int check_ip4(std::string_view text) {
    int groups = 0;
    size_t i = 0;
    for (;;) {
        size_t start = i;
        while (i < text.size() && is_digit(text[i])) ++i;
        size_t len = i - start;
        if (len < 1 || len > 3) return -1;
        if (++groups == 4) return i == text.size() ? 0 : -1;
        if (i >= text.size() || text[i] != '.') return -1;
        ++i;
    }
}

int check_ip6(std::string_view text) {
    int group_length = 0, colons = 0, empty_groups = 0;
    bool digit_seen = false;
    for (char c : text) {
        if (isxdigit(static_cast<unsigned char>(c))) {
            ++group_length;
            digit_seen = true;
        } else if (c == ':') {
            if (group_length == 0 && colons > 0) ++empty_groups;
            if (group_length > 4 || empty_groups > 1) return -1;
            group_length = 0;
            ++colons;
        } else {
            return -1;
        }
    }
    return colons >= 2 && colons <= 7 && group_length <= 4 && digit_seen ? 0 : -1;
}

int parse_port(std::string_view text, uint16_t* port) {
    return parse_uint_range(text, 21, port, 0, 65535);
}

}  // namespace

int is_ip4(std::string_view text) {
    log_write(LOG_LEVEL_DEBUG, "In %s() ip:'%.*s'", "is_ip4", static_cast<int>(text.size()), text.data());
    return traced("is_ip4", check_ip4(text));
}

int is_ip6(std::string_view text) {
    log_write(LOG_LEVEL_DEBUG, "In %s() ip:'%.*s'", "is_ip6", static_cast<int>(text.size()), text.data());
    return traced("is_ip6", check_ip6(text));
}

int is_ip(std::string_view text) {
    log_write(LOG_LEVEL_DEBUG, "In is_ip() ip:'%.*s'", static_cast<int>(text.size()), text.data());
    return is_ip4(text) == 0 || is_ip6(text) == 0 ? 0 : -1;
}

int is_hostname_char(char c) {
    if (isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) return 0;
    return c == ' ' || c == '-' || c == '.' || c == '_' ? 0 : -1;
}

int validate_host_name(std::string_view name, std::string* error) {
    constexpr size_t max_length = 128;
    for (char c : name) {
        if (is_hostname_char(c) != 0) {
            if (error != nullptr) *error = format_string("name contains invalid character '%c'", c);
            return -1;
        }
    }
    if (name.empty()) {
        if (error != nullptr) *error = "name is empty";
        return -1;
    }
    if (name.size() > max_length) {
        if (error != nullptr) *error = format_string("name is too long (max %d characters)", static_cast<int>(max_length));
        return -1;
    }
    return 0;
}

int parse_active_server(std::string_view text, std::string* host, uint16_t* port, uint16_t default_port) {
    *port = default_port;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string_view::npos) return -1;
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':' || parse_port(rest.substr(1), port) != 0) return -1;
        }
        std::string_view address = text.substr(1, close - 1);
        if (is_ip6(address) != 0) return -1;
        *host = std::string(address);
        return 0;
    }
    if (is_ip6(text) == 0) {
        *host = std::string(text);
        return 0;
    }
    size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
        if (parse_port(text.substr(colon + 1), port) != 0) return -1;
        *host = std::string(text.substr(0, colon));
        return 0;
    }
    *host = std::string(text);
    return 0;
}
