// TCP service checks (net.tcp.port, net.tcp.service, net.tcp.service.perf) and
// the DNS items (net.dns, net.dns.record). Judging is split from talking: the
// line validators, the SSH banner scan, the NTP reply check, the telnet option
// answers and the DNS record text are plain functions over bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kvrsysinfo/sysinfo.h"

int net_tcp_port(const item_request& request, item_result& result);
int net_tcp_service(const item_request& request, item_result& result);
int net_tcp_service_perf(const item_request& request, item_result& result);
int net_dns(const item_request& request, item_result& result);
int net_dns_record(const item_request& request, item_result& result);

// Line validators: what one received line means for the check.
enum tcp_expect { TCP_EXPECT_MATCH, TCP_EXPECT_FAIL, TCP_EXPECT_SKIP };
using tcp_validator = tcp_expect (*)(const char* line);
tcp_expect validate_smtp(const char* line);
tcp_expect validate_ftp(const char* line);
tcp_expect validate_pop(const char* line);
tcp_expect validate_nntp(const char* line);
tcp_expect validate_imap(const char* line);

// 1 when the service answered as expected, 0 otherwise.
int tcp_dialogue(const char* host, unsigned short port, int timeout, const char* request, tcp_validator validator,
                 const char* closing);

// The first line feed-ended line of `text` that reads "SSH-<major>.<minor>-<more>":
// true and the two numbers, false when there is none.
bool find_ssh_banner(const char* text, int* major, int* minor);

// The 48-byte NTP client request for `ntp_seconds` (seconds since 1900).
void build_ntp_request(double ntp_seconds, unsigned char request[48]);
// 1 when `reply` is a valid server answer to `request`; otherwise 0 and the
// reason in `why`.
int check_ntp_reply(const unsigned char* reply, size_t length, const unsigned char request[48], std::string* why);

// Telnet reading: bytes in, data and option answers out. Keeps its place
// across calls, so a command split over two reads is handled.
struct telnet_parser {
    int state = 0;     // 0 data, 1 after IAC, 2 after IAC and an option command
    int command = 0;   // the option command waiting for its option byte
    size_t room = 65535;
};
void telnet_feed(telnet_parser& parser, const unsigned char* data, size_t length, std::string* text,
                 std::string* answers);
// The collected text ends in a login prompt: its last character other than a
// space is a colon.
bool telnet_is_login_prompt(const std::string& text);

// DNS record types by name (case-insensitive): the code, or -1.
int dns_type_code(const char* name);
// The name used in record lines: "A", "WKS", ... or "T_<code>".
std::string dns_type_name(int code);

struct dns_record {
    std::string owner;
    int type = 0;
    std::vector<std::string> names;    // target names, in the order of the data table
    std::vector<std::string> strings;  // HINFO and TXT strings; A as dotted text
    std::vector<uint32_t> numbers;     // SOA figures, MX preference, SRV figures, NULL length
};
// The record lines of net.dns.record: "%-20s %-8s<data>" each, joined by line
// feeds, at most 2047 bytes. False when a record has no owner name.
bool format_dns_records(const std::vector<dns_record>& records, std::string* text);

struct dns_request {
    std::string server;  // an IPv4 or IPv6 literal, or empty for the host's resolvers
    std::string zone;
    int type = 6;     // SOA
    int timeout = 1;  // seconds per try
    int count = 2;    // tries
};

// The platform resolver. 0 on success; otherwise the resolver's status code
// (never 0) in *status and -1.
int dns_query(const dns_request& request, std::vector<dns_record>* records, int* status);
// Linux: the answer section of a DNS response message.
int parse_dns_answer(const unsigned char* message, size_t length, std::vector<dns_record>* records);

