#include "kvrsysinfo/common/net.h"

#include <cctype>
#include <cstring>

#include "kvrbase/str.h"
#include "kvrcommon/clock.h"
#include "kvrcommon/numbers.h"
#include "kvrcomms/comms.h"
#include "kvrcomms/comms_socket.h"
#include "kvrlog/log.h"
#include "kvrsysinfo/item_settings.h"
#include "threads/threads.h"

namespace {

constexpr size_t max_address_length = 63;
constexpr unsigned char telnet_iac = 255;
constexpr unsigned char telnet_will = 251;
constexpr unsigned char telnet_wont = 252;
constexpr unsigned char telnet_do = 253;
constexpr unsigned char telnet_dont = 254;
constexpr unsigned char telnet_suppress_go_ahead = 3;
constexpr int telnet_step_ms = 100;

bool empty_param(const char* p) { return p == nullptr || *p == '\0'; }

std::string address_param(const char* p) {
    std::string ip = empty_param(p) ? "127.0.0.1" : p;
    if (ip.size() > max_address_length) ip.resize(max_address_length);
    return ip;
}

bool parse_port(const char* text, unsigned short* port) {
    return parse_uint_range(text, strlen(text), port, 0, 65535) == 0;
}

int item_timeout() { return get_item_settings().timeout; }

int check_ssh(const char* host, unsigned short port, int timeout) {
    kvr_socket s;
    int answer = 0;
    if (kvr_tcp_connect(&s, item_source_ip(), host, port, timeout) != 0) {
        log_write(LOG_LEVEL_DEBUG, "SSH check error: %s", kvr_tcp_error());
        return 0;
    }
    if (kvr_tcp_recv(&s, 0, timeout) < 0) {
        log_write(LOG_LEVEL_DEBUG, "SSH check error: %s", kvr_tcp_error());
        kvr_tcp_close(&s);
        return 0;
    }
    int major = 0, minor = 0;
    std::string reply = "0\n";
    if (find_ssh_banner(s.buffer, &major, &minor)) {
        answer = 1;
        reply = format_string("SSH-%d.%d-kelvor_agent\r\n", major, minor);
    }
    if (kvr_tcp_send(&s, reply.data(), reply.size(), 0, timeout) != 0)
        log_write(LOG_LEVEL_DEBUG, "SSH check error: %s", kvr_tcp_error());
    kvr_tcp_close(&s);
    return answer;
}

uint32_t read_be32(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

int check_ntp(const char* host, unsigned short port, int timeout) {
    kvr_socket s;
    if (kvr_udp_connect(&s, item_source_ip(), host, port, timeout) != 0) {
        log_write(LOG_LEVEL_DEBUG, "NTP check error: %s", kvr_tcp_error());
        return 0;
    }
    unsigned char request[48];
    build_ntp_request(get_ntp_time(), request);
    int answer = 0;
    if (kvr_udp_send(&s, reinterpret_cast<const char*>(request), sizeof(request), timeout) != 0 ||
        kvr_udp_recv(&s, timeout) != 0) {
        log_write(LOG_LEVEL_DEBUG, "NTP check error: %s", kvr_tcp_error());
    } else {
        log_write(LOG_LEVEL_DEBUG, "In %s()", "unpack_ntp");
        std::string why;
        answer = check_ntp_reply(reinterpret_cast<const unsigned char*>(s.buffer), s.received_length, request, &why);
        if (answer == 0) log_write(LOG_LEVEL_DEBUG, "%s", why.c_str());
        log_write(LOG_LEVEL_DEBUG, "End of %s():%s", "unpack_ntp", answer == 1 ? "SUCCEED" : "FAIL");
    }
    kvr_tcp_close(&s);
    return answer;
}

// Writes all of `data`, waiting for room while the socket would block.
int telnet_write(kvr_socket_handle h, const std::string& data, double deadline) {
    size_t done = 0;
    while (done < data.size()) {
        int64_t n = net_send(h, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n != NET_WOULD_BLOCK && n != 0) return -1;
        if (get_time_double() >= deadline || net_wait(h, true, telnet_step_ms) < 0) return -1;
    }
    return 0;
}

std::string prompt_for_log(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && (text[i + 1] == '\n' || text[i + 1] == '\0')) i++;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Reads until the peer shows a login prompt, closes, fails, or `timeout`
// seconds have passed: a silent peer cannot hold the check.
int check_telnet(const char* host, unsigned short port, int timeout) {
    kvr_socket s;
    if (kvr_tcp_connect(&s, item_source_ip(), host, port, timeout) != 0) {
        log_write(LOG_LEVEL_DEBUG, "%s error: %s", "check_telnet", kvr_tcp_error());
        return 0;
    }
    log_write(LOG_LEVEL_DEBUG, "In %s()", "telnet_test_login");
    int answer = 0;
    {  // the transport's sockets are non-blocking
        double deadline = get_time_double() + (timeout > 0 ? timeout : 3);
        telnet_parser parser;
        std::string text;
        bool failed = false;
        for (;;) {
            if (get_time_double() >= deadline || kvr_stop_requested()) break;
            int ready = net_wait(s.socket, false, telnet_step_ms);
            if (ready < 0) {
                failed = true;
                break;
            }
            if (ready == 0) {
                if (telnet_is_login_prompt(text)) {
                    answer = 1;
                    break;
                }
                continue;
            }
            unsigned char chunk[4096];
            int64_t n = net_recv(s.socket, reinterpret_cast<char*>(chunk), sizeof(chunk));
            if (n == NET_WOULD_BLOCK) continue;
            if (n <= 0) {
                if (n < 0)
                    log_write(LOG_LEVEL_DEBUG, "%s() rc:%d errno:%d error:[%s]", "telnet_socket_read", -1,
                              net_last_error(), net_error_text(net_last_error()).c_str());
                failed = true;
                break;
            }
            std::string answers;
            telnet_feed(parser, chunk, static_cast<size_t>(n), &text, &answers);
            if (!answers.empty() && telnet_write(s.socket, answers, deadline) != 0) {
                failed = true;
                break;
            }
        }
        if (!failed && answer == 0 && telnet_is_login_prompt(text)) answer = 1;
        log_write(LOG_LEVEL_DEBUG, "%s() login prompt:'%.*s'", "telnet_test_login", static_cast<int>(text.size()),
                  prompt_for_log(text).c_str());
    }
    log_write(LOG_LEVEL_DEBUG, "End of %s():%s", "telnet_test_login", answer == 1 ? "SUCCEED" : "FAIL");
    if (answer == 0) log_write(LOG_LEVEL_DEBUG, "Telnet check error: no login prompt");
    kvr_tcp_close(&s);
    return answer;
}

// The service check: 1 answered, 0 not, or -1 with a message for a parameter
// error.
int check_service(const item_request& request, item_result& result) {
    if (request.nparam > 3) {
        set_result_message(result, "Too many parameters.");
        return -1;
    }
    const char* service = get_request_param(request, 0);
    if (empty_param(service)) {
        set_result_message(result, "Invalid first parameter.");
        return -1;
    }
    std::string ip = address_param(get_request_param(request, 1));
    const char* port_text = get_request_param(request, 2);
    unsigned short port = 0;
    bool port_given = !empty_param(port_text);
    if (port_given && !parse_port(port_text, &port)) {
        set_result_message(result, "Invalid third parameter.");
        return -1;
    }
    auto port_or = [&](unsigned short fallback) { return port_given ? port : fallback; };
    int timeout = item_timeout();
    const char* host = ip.c_str();
    std::string name = service;
    if (name == "ssh") return check_ssh(host, port_or(22), timeout);
    if (name == "ntp" || name == "service.ntp") return check_ntp(host, port_or(123), timeout);
    if (name == "ldap") {
        set_result_message(result, "Support for LDAP check was not compiled in.");
        return -1;
    }
    if (name == "smtp") return tcp_dialogue(host, port_or(25), timeout, nullptr, validate_smtp, "QUIT\r\n");
    if (name == "ftp") return tcp_dialogue(host, port_or(21), timeout, nullptr, validate_ftp, "QUIT\r\n");
    if (name == "http") return tcp_dialogue(host, port_or(80), timeout, nullptr, nullptr, nullptr);
    if (name == "pop") return tcp_dialogue(host, port_or(110), timeout, nullptr, validate_pop, "QUIT\r\n");
    if (name == "nntp") return tcp_dialogue(host, port_or(119), timeout, nullptr, validate_nntp, "QUIT\r\n");
    if (name == "imap") return tcp_dialogue(host, port_or(143), timeout, nullptr, validate_imap, "a1 LOGOUT\r\n");
    if (name == "tcp") {
        if (!port_given) {
            set_result_message(result, "Invalid third parameter.");
            return -1;
        }
        return tcp_dialogue(host, port, timeout, nullptr, nullptr, nullptr);
    }
    if (name == "https") {
        set_result_message(result, "Support for HTTPS check was not compiled in.");
        return -1;
    }
    if (name == "telnet") return check_telnet(host, port_or(23), timeout);
    set_result_message(result, "Invalid first parameter.");
    return -1;
}

struct type_entry {
    const char* name;
    int code;
};

const type_entry dns_types[] = {
    {"ANY", 255}, {"A", 1},      {"NS", 2},     {"MD", 3},     {"MF", 4},     {"CNAME", 5},
    {"SOA", 6},   {"MB", 7},     {"MG", 8},     {"MR", 9},     {"NULL", 10},  {"PTR", 12},
    {"HINFO", 13}, {"MINFO", 14}, {"MX", 15},    {"TXT", 16},   {"SRV", 33},
};

constexpr const char* default_dns_zone = "example.com";
constexpr size_t max_zone_length = 2047;
constexpr size_t max_record_text = 2047;

bool has_line_break(const char* p) { return p != nullptr && strpbrk(p, "\r\n") != nullptr; }

int get_dns_params(const item_request& request, item_result& result, dns_request* out) {
    if (request.nparam > 5) {
        set_result_message(result, "Too many parameters.");
        return -1;
    }
    const char* ip = get_request_param(request, 0);
    if (!empty_param(ip)) out->server = ip;
    const char* zone = get_request_param(request, 1);
    out->zone = empty_param(zone) ? default_dns_zone : zone;
    if (out->zone.size() > max_zone_length || has_line_break(zone)) {
        set_result_message(result, "Invalid second parameter.");
        return -1;
    }
    const char* type = get_request_param(request, 2);
    if (!empty_param(type)) {
        out->type = dns_type_code(type);
        if (out->type < 0) {
            set_result_message(result, "Invalid third parameter.");
            return -1;
        }
    }
    const char* timeout = get_request_param(request, 3);
    if (!empty_param(timeout) && parse_uint_range(timeout, strlen(timeout), &out->timeout, 1, 2147483647) != 0) {
        set_result_message(result, "Invalid fourth parameter.");
        return -1;
    }
    const char* count = get_request_param(request, 4);
    if (!empty_param(count) && parse_uint_range(count, strlen(count), &out->count, 1, 2147483647) != 0) {
        set_result_message(result, "Invalid fifth parameter.");
        return -1;
    }
    return 0;
}

}  // namespace

tcp_expect validate_smtp(const char* line) {
    if (strncmp(line, "220", 3) == 0) {
        if (line[3] == '-') return TCP_EXPECT_SKIP;
        if (line[3] == ' ' || line[3] == '\0' || line[3] == '\r') return TCP_EXPECT_MATCH;
    }
    return TCP_EXPECT_FAIL;
}

tcp_expect validate_ftp(const char* line) {
    return strncmp(line, "220 ", 4) == 0 ? TCP_EXPECT_MATCH : TCP_EXPECT_SKIP;
}

tcp_expect validate_pop(const char* line) {
    return strncmp(line, "+OK", 3) == 0 ? TCP_EXPECT_MATCH : TCP_EXPECT_FAIL;
}

tcp_expect validate_nntp(const char* line) {
    return strncmp(line, "200", 3) == 0 || strncmp(line, "201", 3) == 0 ? TCP_EXPECT_MATCH : TCP_EXPECT_FAIL;
}

tcp_expect validate_imap(const char* line) {
    return strncmp(line, "* OK", 4) == 0 ? TCP_EXPECT_MATCH : TCP_EXPECT_FAIL;
}

int tcp_dialogue(const char* host, unsigned short port, int timeout, const char* request, tcp_validator validator,
                 const char* closing) {
    kvr_socket s;
    if (kvr_tcp_connect(&s, item_source_ip(), host, port, timeout) != 0) {
        log_write(LOG_LEVEL_DEBUG, "TCP expect network error: %s", kvr_tcp_error());
        return 0;
    }
    if (request != nullptr && kvr_tcp_send(&s, request, strlen(request), 0, timeout) != 0) {
        log_write(LOG_LEVEL_DEBUG, "TCP expect network error: %s", kvr_tcp_error());
        kvr_tcp_close(&s);
        return 0;
    }
    bool matched = validator == nullptr;
    if (validator != nullptr) {
        // A peer that keeps sending lines to skip gets Timeout seconds in all.
        double deadline = get_time_double() + (timeout > 0 ? timeout : 3);
        while (const char* line = kvr_tcp_recv_line(&s)) {
            if (get_time_double() >= deadline) {
                log_write(LOG_LEVEL_DEBUG, "TCP expect content error, no answer within %d seconds", timeout);
                break;
            }
            tcp_expect verdict = validator(line);
            if (verdict == TCP_EXPECT_MATCH) {
                matched = true;
                break;
            }
            if (verdict == TCP_EXPECT_FAIL) {
                log_write(LOG_LEVEL_DEBUG, "TCP expect content error, received [%s]", line);
                break;
            }
        }
    }
    if (matched && closing != nullptr) kvr_tcp_send(&s, closing, strlen(closing), 0, timeout);
    kvr_tcp_close(&s);
    return matched ? 1 : 0;
}

namespace {

// A version number of one to six digits ending at `p`: its value, with `p` moved
// past the digits, or -1. Longer figures are refused before they are summed.
int ssh_version_number(const char** p, const char* end) {
    constexpr ptrdiff_t max_digits = 6;
    const char* digits = *p;
    const char* q = digits;
    while (q < end && isdigit(static_cast<unsigned char>(*q))) ++q;
    *p = q;
    if (q == digits || q - digits > max_digits) return -1;
    int value = 0;
    for (const char* d = digits; d < q; ++d) value = value * 10 + (*d - '0');
    return value;
}

}  // namespace

bool find_ssh_banner(const char* text, int* major, int* minor) {
    const char* line = text;
    while (const char* lf = strchr(line, '\n')) {
        const char* p = line;
        if (strncmp(p, "SSH-", 4) == 0) {
            p += 4;
            int a = ssh_version_number(&p, lf);
            int b = -1;
            if (a >= 0 && p < lf && *p == '.') {
                ++p;
                b = ssh_version_number(&p, lf);
            }
            if (b >= 0 && p < lf && *p == '-') {
                bool more = false;
                for (const char* q = p + 1; q < lf; q++)
                    if (!isspace(static_cast<unsigned char>(*q))) more = true;
                if (more) {
                    *major = a;
                    *minor = b;
                    return true;
                }
            }
        }
        line = lf + 1;
    }
    return false;
}

void build_ntp_request(double ntp_seconds, unsigned char request[48]) {
    memset(request, 0, 48);
    request[0] = 0x1B;
    double whole = static_cast<double>(static_cast<uint64_t>(ntp_seconds));
    uint32_t sec = static_cast<uint32_t>(static_cast<uint64_t>(ntp_seconds));
    uint32_t frac = static_cast<uint32_t>((ntp_seconds - whole) * 4294967296.0);
    for (int i = 0; i < 4; i++) {
        request[40 + i] = static_cast<unsigned char>(sec >> (24 - 8 * i));
        request[44 + i] = static_cast<unsigned char>(frac >> (24 - 8 * i));
    }
}

int check_ntp_reply(const unsigned char* reply, size_t length, const unsigned char request[48], std::string* why) {
    if (length != 48) {
        *why = format_string("invalid response size: %d", static_cast<int>(length));
        return 0;
    }
    if (memcmp(reply + 24, request + 40, 8) != 0) {
        *why = format_string(
            "originate timestamp in the response does not match transmit timestamp in the request: 0x%04x%04x "
            "0x%04x%04x",
            read_be32(reply + 24), read_be32(reply + 28), read_be32(request + 40), read_be32(request + 44));
        return 0;
    }
    int version = (reply[0] >> 3) & 7;
    if (version != 3) {
        *why = format_string("invalid NTP version in the response: %d", version);
        return 0;
    }
    int mode = reply[0] & 7;
    if (mode != 4) {
        *why = format_string("invalid mode in the response: %d", mode);
        return 0;
    }
    if (reply[1] >= 16) {
        *why = format_string("invalid stratum in the response: %d", reply[1]);
        return 0;
    }
    double transmit = read_be32(reply + 40) + read_be32(reply + 44) / 4294967296.0;
    if (transmit == 0) {
        *why = format_string("invalid transmit timestamp in the response: %lf", transmit);
        return 0;
    }
    return 1;
}

void telnet_feed(telnet_parser& parser, const unsigned char* data, size_t length, std::string* text,
                 std::string* answers) {
    auto keep = [&](unsigned char c) {
        log_write(LOG_LEVEL_DEBUG, "%s() c1:[%x=%c]", "telnet_read", c, isprint(c) ? c : ' ');
        if (parser.room > 0) {
            text->push_back(static_cast<char>(c));
            parser.room--;
        }
    };
    for (size_t i = 0; i < length; i++) {
        unsigned char c = data[i];
        switch (parser.state) {
            case 0:
                if (c == telnet_iac)
                    parser.state = 1;
                else
                    keep(c);
                break;
            case 1:
                log_write(LOG_LEVEL_DEBUG, "%s() c2:%x", "telnet_read", c);
                if (c == telnet_iac) {
                    keep(c);
                    parser.state = 0;
                } else if (c >= telnet_will) {
                    parser.command = c;
                    parser.state = 2;
                } else {
                    parser.state = 0;
                }
                break;
            default: {
                log_write(LOG_LEVEL_DEBUG, "%s() c3:%x", "telnet_read", c);
                unsigned char reply = 0;
                switch (parser.command) {
                    case telnet_wont: reply = telnet_dont; break;
                    case telnet_dont: reply = telnet_wont; break;
                    case telnet_do: reply = c == telnet_suppress_go_ahead ? telnet_will : telnet_wont; break;
                    default: reply = c == telnet_suppress_go_ahead ? telnet_do : telnet_dont; break;
                }
                answers->push_back(static_cast<char>(telnet_iac));
                answers->push_back(static_cast<char>(reply));
                answers->push_back(static_cast<char>(c));
                parser.state = 0;
                break;
            }
        }
    }
}

bool telnet_is_login_prompt(const std::string& text) {
    size_t end = text.find_last_not_of(' ');
    return end != std::string::npos && text[end] == ':';
}

int dns_type_code(const char* name) {
    for (const type_entry& t : dns_types)
        if (compare_nocase_n(t.name, name, strlen(t.name) + 1) == 0) return t.code;
    return -1;
}

std::string dns_type_name(int code) {
    if (code == 11) return "WKS";
    for (const type_entry& t : dns_types)
        if (t.code == code && code != 255) return t.name;
    return format_string("T_%d", code);
}

bool format_dns_records(const std::vector<dns_record>& records, std::string* text) {
    std::string out;
    for (const dns_record& r : records) {
        if (r.owner.empty()) return false;
        append_format(out, "%-20s", r.owner.c_str());
        append_format(out, " %-8s", dns_type_name(r.type).c_str());
        auto name = [&](size_t i) { return i < r.names.size() ? r.names[i].c_str() : ""; };
        auto number = [&](size_t i) { return i < r.numbers.size() ? static_cast<unsigned long>(r.numbers[i]) : 0UL; };
        switch (r.type) {
            case 1:
                append_format(out, " %s", r.strings.empty() ? "" : r.strings[0].c_str());
                break;
            case 2: case 3: case 4: case 5: case 7: case 8: case 9: case 12:
                append_format(out, " %s", name(0));
                break;
            case 6:
                append_format(out, " %s %s %lu %lu %lu %lu %lu", name(0), name(1), number(0), number(1), number(2),
                              number(3), number(4));
                break;
            case 10:
                append_format(out, " len:%lu", number(0));
                break;
            case 13:
                for (const std::string& s : r.strings) append_format(out, " \"%s\"", s.c_str());
                break;
            case 14:
                append_format(out, " %s %s", name(0), name(1));
                break;
            case 15:
                append_format(out, " %hu %s", static_cast<unsigned short>(number(0)), name(0));
                break;
            case 16: {
                out += " \"";
                for (const std::string& s : r.strings) out += s + " ";
                if (!r.strings.empty()) out.pop_back();
                out += "\"";
                break;
            }
            case 33:
                append_format(out, " %hu %hu %hu %s", static_cast<unsigned short>(number(0)),
                              static_cast<unsigned short>(number(1)), static_cast<unsigned short>(number(2)), name(0));
                break;
            default:
                break;
        }
        out += "\n";
    }
    if (out.size() > max_record_text) out.resize(max_record_text);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    *text = std::move(out);
    return true;
}

int net_tcp_port(const item_request& request, item_result& result) {
    if (request.nparam > 2) {
        set_result_message(result, "Too many parameters.");
        return ITEM_FAIL;
    }
    std::string ip = address_param(get_request_param(request, 0));
    const char* port_text = get_request_param(request, 1);
    unsigned short port = 0;
    if (port_text == nullptr || !parse_port(port_text, &port)) {
        set_result_message(result, "Invalid second parameter.");
        return ITEM_FAIL;
    }
    set_result_uint64(result, tcp_dialogue(ip.c_str(), port, item_timeout(), nullptr, nullptr, nullptr));
    return ITEM_OK;
}

int net_tcp_service(const item_request& request, item_result& result) {
    int answer = check_service(request, result);
    if (answer < 0) return ITEM_FAIL;
    set_result_uint64(result, static_cast<uint64_t>(answer));
    return ITEM_OK;
}

int net_tcp_service_perf(const item_request& request, item_result& result) {
    double start = get_time_double();
    int answer = check_service(request, result);
    if (answer < 0) return ITEM_FAIL;
    double value = 0;
    if (answer == 1) {
        value = get_time_double() - start;
        if (value < 0.0001) value = 0.0001;
    }
    set_result_double(result, value);
    return ITEM_OK;
}

int net_dns(const item_request& request, item_result& result) {
    dns_request p;
    if (get_dns_params(request, result, &p) != 0) return ITEM_FAIL;
    std::vector<dns_record> records;
    int status = 0;
    int rc = dns_query(p, &records, &status);
    set_result_uint64(result, rc == 0 ? 1 : 0);
    return ITEM_OK;
}

int net_dns_record(const item_request& request, item_result& result) {
    dns_request p;
    if (get_dns_params(request, result, &p) != 0) return ITEM_FAIL;
    std::vector<dns_record> records;
    int status = 0;
    if (dns_query(p, &records, &status) != 0) {
        set_result_message(result, format_string("Cannot perform DNS query: [%d]", status));
        return ITEM_FAIL;
    }
    std::string text;
    if (!format_dns_records(records, &text)) return ITEM_FAIL;
    set_result_text(result, std::move(text));
    return ITEM_OK;
}
