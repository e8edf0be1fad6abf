// The DNS items on Linux: queries built and read with the resolver library.
// A query to a named server goes over the agent's own UDP transport, so the
// server may be IPv4 or IPv6 and the wait is bounded by the item's timeout and
// count; without a server the host's resolvers answer through res_nquery.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <cstring>

#include "kvrcomms/comms.h"
#include "kvrsysinfo/common/net.h"
#include "kvrsysinfo/item_settings.h"

namespace {

// The status codes of the Windows resolver, so both targets report alike.
constexpr int status_server_failure = 9002;
constexpr int status_name_error = 9003;
constexpr int status_refused = 9005;
constexpr int status_no_records = 9501;
constexpr int status_timeout = 1460;
constexpr int status_bad_packet = 9502;

int status_of_rcode(int rcode) {
    switch (rcode) {
        case ns_r_servfail: return status_server_failure;
        case ns_r_nxdomain: return status_name_error;
        case ns_r_refused: return status_refused;
        default: return 9000 + rcode;
    }
}

// Reads a name that starts at `at` and must end within the record data that
// ends at `end`; its compression pointers may lead anywhere in the message.
bool expand_name(const ns_msg& msg, const unsigned char* at, const unsigned char* end, std::string* name,
                 const unsigned char** after) {
    if (at >= end) return false;
    char buffer[NS_MAXDNAME];
    int n = dn_expand(ns_msg_base(msg), ns_msg_end(msg), at, buffer, sizeof(buffer));
    if (n < 0 || n > end - at) return false;
    *name = buffer;
    if (after != nullptr) *after = at + n;
    return true;
}

// Every read is bounded by the end of the record's data: its names and counts
// come from the server and may claim more than the record holds.
bool read_record(const ns_msg& msg, const ns_rr& rr, dns_record* out) {
    out->owner = ns_rr_name(rr);
    out->type = ns_rr_type(rr);
    const unsigned char* p = ns_rr_rdata(rr);
    const unsigned char* const end = p + ns_rr_rdlen(rr);
    auto need = [&](size_t n) { return p <= end && static_cast<size_t>(end - p) >= n; };
    auto u16 = [&]() { uint32_t v = ns_get16(p); p += 2; return v; };
    auto u32 = [&]() { uint32_t v = ns_get32(p); p += 4; return v; };
    auto name = [&]() {
        std::string text;
        if (!expand_name(msg, p, end, &text, &p)) return false;
        out->names.push_back(std::move(text));
        return true;
    };
    switch (out->type) {
        case ns_t_a: {
            if (!need(4)) return false;
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, p, text, sizeof(text));
            out->strings.push_back(text);
            break;
        }
        case ns_t_ns: case ns_t_md: case ns_t_mf: case ns_t_cname: case ns_t_mb: case ns_t_mg: case ns_t_mr:
        case ns_t_ptr:
            if (!name()) return false;
            break;
        case ns_t_soa:
        case ns_t_minfo:
            if (!name() || !name()) return false;
            if (out->type == ns_t_soa) {
                if (!need(20)) return false;
                for (int i = 0; i < 5; i++) out->numbers.push_back(u32());
            }
            break;
        case ns_t_null:
            out->numbers.push_back(ns_rr_rdlen(rr));
            break;
        case ns_t_hinfo:
        case ns_t_txt:
            while (p < end) {
                size_t n = *p++;
                if (!need(n)) return false;
                out->strings.emplace_back(reinterpret_cast<const char*>(p), n);
                p += n;
            }
            break;
        case ns_t_mx:
            if (!need(3)) return false;
            out->numbers.push_back(u16());
            if (!name()) return false;
            break;
        case ns_t_srv:
            if (!need(7)) return false;
            for (int i = 0; i < 3; i++) out->numbers.push_back(u16());
            if (!name()) return false;
            break;
        default:
            break;
    }
    return true;
}

}  // namespace

int parse_dns_answer(const unsigned char* message, size_t length, std::vector<dns_record>* records) {
    ns_msg msg;
    if (ns_initparse(message, static_cast<int>(length), &msg) != 0) return status_bad_packet;
    int rcode = ns_msg_getflag(msg, ns_f_rcode);
    if (rcode != ns_r_noerror) return status_of_rcode(rcode);
    int count = ns_msg_count(msg, ns_s_an);
    for (int i = 0; i < count; i++) {
        ns_rr rr;
        if (ns_parserr(&msg, ns_s_an, i, &rr) != 0) return status_bad_packet;
        dns_record record;
        if (!read_record(msg, rr, &record)) return status_bad_packet;
        records->push_back(std::move(record));
    }
    return count == 0 ? status_no_records : 0;
}

int dns_query(const dns_request& request, std::vector<dns_record>* records, int* status) {
    const std::string& server = request.server;
    const std::string& zone = request.zone;
    const int type = request.type;
    // The longest wait the agent allows anywhere, and a bounded number of tries.
    const int timeout = std::min(request.timeout, 30);
    const int count = std::min(request.count, 16);
    struct __res_state state;
    memset(&state, 0, sizeof(state));
    if (res_ninit(&state) != 0) {
        *status = status_server_failure;
        return -1;
    }
    std::vector<unsigned char> answer(65536);
    int length = -1;
    if (server.empty()) {
        state.retrans = timeout;
        state.retry = count;
        memset(answer.data(), 0, NS_HFIXEDSZ);
        length = res_nquery(&state, zone.c_str(), ns_c_in, type, answer.data(), static_cast<int>(answer.size()));
        if (length < 0) {
            // The header is kept when a server answered with an error code.
            int rcode = answer[3] & 0x0f;
            *status = h_errno == TRY_AGAIN && rcode == 0 ? status_timeout
                      : h_errno == NO_DATA               ? status_no_records
                      : rcode != 0                       ? status_of_rcode(rcode)
                                                         : status_name_error;
            res_nclose(&state);
            return -1;
        }
    } else {
        unsigned char query[NS_PACKETSZ];
        int qlength = res_nmkquery(&state, ns_o_query, zone.c_str(), ns_c_in, type, nullptr, 0, nullptr, query,
                                   sizeof(query));
        if (qlength < 0) {
            *status = status_name_error;
            res_nclose(&state);
            return -1;
        }
        *status = status_timeout;
        for (int attempt = 0; attempt < count && length < 0; attempt++) {
            kvr_socket s;
            if (kvr_udp_connect(&s, item_source_ip(), server.c_str(), 53, timeout) != 0) break;
            if (kvr_udp_send(&s, reinterpret_cast<const char*>(query), static_cast<size_t>(qlength), timeout) == 0) {
                // Datagrams that are not the answer to this query are passed over.
                for (int stray = 0; stray < 8; stray++) {
                    if (kvr_udp_recv(&s, timeout) != 0) break;
                    if (s.received_length >= NS_HFIXEDSZ && memcmp(s.buffer, query, 2) == 0) {
                        length = static_cast<int>(s.received_length);
                        memcpy(answer.data(), s.buffer, s.received_length);
                        break;
                    }
                }
            }
            kvr_tcp_close(&s);
        }
        if (length < 0) {
            res_nclose(&state);
            return -1;
        }
    }
    res_nclose(&state);
    int rc = parse_dns_answer(answer.data(), static_cast<size_t>(length), records);
    if (rc != 0) {
        *status = rc;
        return -1;
    }
    return 0;
}
