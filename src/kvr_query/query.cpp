// The client's logic on both targets: options, one framed key out, one framed
// answer back within the time of the whole exchange, and the exit status.
#include "kvr_query/query.h"

#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "kvrbase/str.h"
#include "kvrcomms/comms.h"
#include "kvrtls/tls.h"

namespace {

constexpr const char program[] = "kvr_query";
constexpr const char usage[] =
    "usage: kvr_query [-s host] [-p port] [-t timeout] [--tls-connect psk|cert] [--tls-psk-identity IDENTITY]\n"
    "                 [--tls-psk-file FILE] [--tls-ca-file FILE] [--tls-crl-file FILE] [--tls-cert-file FILE]\n"
    "                 [--tls-key-file FILE] [--tls-server-cert-issuer TEXT] [--tls-server-cert-subject TEXT] KEY\n";
constexpr const char not_supported[] = "KVR_NOTSUPPORTED";
constexpr size_t not_supported_length = sizeof(not_supported) - 1;
constexpr size_t header_size = 13;
// The agent refuses requests above 128 MiB; no sane answer comes near that.
constexpr uint64_t max_answer = 128ull * 1024 * 1024;

struct query_options {
    std::string host = "127.0.0.1";
    unsigned short port = 10050;
    double timeout = 30;
    std::string key;
    tls_settings tls;
};

using clock_type = std::chrono::steady_clock;

struct deadline {
    clock_type::time_point end;
    int left_ms() const {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_type::now()).count();
        return left > 0 ? static_cast<int>(left) : 0;
    }
    int left_seconds() const { return (left_ms() + 999) / 1000; }
};

int fail(const std::string& text) {
    fprintf(stderr, "%s: %s\n", program, text.c_str());
    return QUERY_FAILED;
}

// -1 after the usage and the message.
int usage_error(const std::string& text) {
    fputs(usage, stderr);
    fail("error: " + text);
    return -1;
}

// -1 after the message: a failed step of the exchange.
int failed_step(const std::string& text) {
    fail(text);
    return -1;
}

// The system's reason from a transport message that names the address first.
std::string reason_of(const std::string& text) {
    size_t at = text.rfind("]: ");
    return at == std::string::npos ? text : text.substr(at + 3);
}

std::string shown_bytes(std::string_view bytes) {
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\')
            out.push_back(static_cast<char>(c));
        else
            append_format(out, "\\x%02x", c);
    }
    return out + "\"";
}

// -1 with the message printed, 0, or 1 for -h.
int parse_options(const std::vector<std::string>& args, query_options* o) {
    struct tls_option {
        const char* name;
        std::string tls_settings::*field;
    };
    static const tls_option tls_options[] = {
        {"--tls-connect", &tls_settings::connect},
        {"--tls-psk-identity", &tls_settings::psk_identity},
        {"--tls-psk-file", &tls_settings::psk_file},
        {"--tls-ca-file", &tls_settings::ca_file},
        {"--tls-crl-file", &tls_settings::crl_file},
        {"--tls-cert-file", &tls_settings::cert_file},
        {"--tls-key-file", &tls_settings::key_file},
        {"--tls-server-cert-issuer", &tls_settings::server_cert_issuer},
        {"--tls-server-cert-subject", &tls_settings::server_cert_subject},
    };
    bool have_key = false;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& a = args[i];
        if (a == "-h" || a == "--help") {
            fputs(usage, stdout);
            return 1;
        }
        bool takes_value = a == "-s" || a == "-p" || a == "-t";
        const tls_option* tls = nullptr;
        for (const tls_option& t : tls_options)
            if (a == t.name) tls = &t;
        if (takes_value || tls != nullptr) {
            if (i + 1 >= args.size()) return usage_error(format_string("argument %s: expected one argument", a.c_str()));
            const std::string& value = args[++i];
            if (tls != nullptr) {
                o->tls.*(tls->field) = value;
            } else if (a == "-s") {
                o->host = value;
            } else if (a == "-p") {
                char* end = nullptr;
                long port = strtol(value.c_str(), &end, 10);
                if (value.empty() || *end != '\0')
                    return usage_error(format_string("argument -p: not a port number: '%s'", value.c_str()));
                if (port < 1 || port > 65535)
                    return usage_error(format_string("argument -p: port must be 1 to 65535: '%s'", value.c_str()));
                o->port = static_cast<unsigned short>(port);
            } else {
                char* end = nullptr;
                double seconds = strtod(value.c_str(), &end);
                if (value.empty() || *end != '\0')
                    return usage_error(format_string("argument -t: not a number of seconds: '%s'", value.c_str()));
                if (!(seconds > 0 && seconds <= 3600))
                    return usage_error(
                        format_string("argument -t: seconds must be above 0 and at most 3600: '%s'", value.c_str()));
                o->timeout = seconds;
            }
            continue;
        }
        if (a.size() > 1 && a[0] == '-') return usage_error(format_string("unrecognized arguments: %s", a.c_str()));
        if (have_key) return usage_error(format_string("unrecognized arguments: %s", a.c_str()));
        o->key = a;
        have_key = true;
    }
    if (!have_key) return usage_error("the following arguments are required: KEY");
    if (o->key.empty()) return usage_error("the item key is empty");
    return 0;
}

// The payload of the one framed message the agent sends back; -1 with the
// message printed.
int receive_answer(kvr_socket* s, const deadline& limit, const std::string& where, std::string* payload) {
    std::string data;
    uint64_t wanted = header_size;
    std::vector<char> chunk(65536);
    while (data.size() < wanted) {
        int left = limit.left_ms();
        if (left <= 0) return failed_step(format_string("no complete answer from %s in time", where.c_str()));
        size_t room = static_cast<size_t>(std::min<uint64_t>(chunk.size(), wanted - data.size()));
        int64_t n = kvr_tcp_read_some(s, chunk.data(), room, left);
        if (n < 0) {
            // The read waited for what was left of the time, measured on the
            // transport's own clock, which may end a millisecond before this one.
            if (limit.left_ms() <= 0 || kvr_tcp_last_error_timed_out())
                return failed_step(format_string("no complete answer from %s in time", where.c_str()));
            return failed_step(format_string("cannot read the answer from %s: %s", where.c_str(), kvr_tcp_error()));
        }
        if (n == 0) {
            if (data.empty())
                return failed_step(format_string("%s closed the connection without an answer "
                                          "(is this address in the agent's Server list?)",
                                          where.c_str()));
            return failed_step(format_string("the answer from %s ends after %" PRIu64 " of %" PRIu64 " bytes", where.c_str(),
                                      static_cast<uint64_t>(data.size()), wanted));
        }
        data.append(chunk.data(), static_cast<size_t>(n));
        if (data.size() >= header_size && wanted == header_size) {
            if (data.compare(0, 5, "KVRD\x01", 5) != 0)
                return failed_step(format_string("the answer from %s is not a framed message (it starts with %s)",
                                          where.c_str(), shown_bytes(std::string_view(data).substr(0, 5)).c_str()));
            uint64_t length = 0;
            for (int i = 12; i >= 5; i--) length = (length << 8) | static_cast<unsigned char>(data[static_cast<size_t>(i)]);
            if (length > max_answer)
                return failed_step(format_string("the answer from %s announces %" PRIu64 " bytes, more than %" PRIu64,
                                          where.c_str(), length, max_answer));
            wanted = header_size + length;
        }
    }
    *payload = data.substr(header_size);
    return 0;
}

int run_query(const query_options& o, FILE* out) {
    std::string where = format_string("[%s]:%u", o.host.c_str(), static_cast<unsigned>(o.port));
    deadline limit{clock_type::now() + std::chrono::milliseconds(static_cast<int64_t>(o.timeout * 1000))};

    kvr_socket s;
    if (kvr_tcp_connect(&s, nullptr, o.host.c_str(), o.port, limit.left_seconds()) != 0) {
        std::string error = kvr_tcp_error();
        if (error.rfind("cannot resolve", 0) == 0) return fail(format_string("cannot resolve %s", o.host.c_str()));
        return fail(format_string("cannot connect to %s: %s", where.c_str(), reason_of(error).c_str()));
    }
    if (tls_connect_connection(&s, limit.left_seconds()) != 0) {
        std::string error = kvr_tcp_error();
        const std::string prefix = "TLS handshake failed: ";
        if (error.rfind(prefix, 0) == 0) error.erase(0, prefix.size());
        return fail(format_string("TLS handshake with %s failed: %s", where.c_str(), error.c_str()));
    }
    if (kvr_tcp_send(&s, o.key.data(), o.key.size(), KVR_TCP_FRAMED, limit.left_seconds()) != 0)
        return fail(format_string("cannot send the key to %s: %s", where.c_str(), kvr_tcp_error()));

    std::string answer;
    if (receive_answer(&s, limit, where, &answer) != 0) return QUERY_FAILED;
    kvr_tcp_close(&s);

    if (answer.compare(0, not_supported_length, not_supported) == 0 &&
        (answer.size() == not_supported_length || answer[not_supported_length] == '\0')) {
        std::string line = not_supported;
        if (answer.size() > not_supported_length + 1) line += ": " + answer.substr(not_supported_length + 1);
        line.push_back('\n');
        fwrite(line.data(), 1, line.size(), out);
        fflush(out);
        return QUERY_NOT_SUPPORTED;
    }
    answer.push_back('\n');
    fwrite(answer.data(), 1, answer.size(), out);
    fflush(out);
    return QUERY_VALUE;
}

}  // namespace

int query_main(const std::vector<std::string>& args, FILE* out) {
    query_options o;
    int parsed = parse_options(args, &o);
    if (parsed != 0) return parsed > 0 ? QUERY_VALUE : QUERY_FAILED;

    std::string error;
    std::vector<std::string> warnings;
    if (tls_init(o.tls, &error, &warnings) != 0) return fail(error);
    for (const std::string& w : warnings) fprintf(stderr, "%s: %s\n", program, w.c_str());
    int status = run_query(o, out);
    tls_free();
    return status;
}
