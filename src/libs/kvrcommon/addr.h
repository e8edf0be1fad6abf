// Address and host name checks, and the parsing of one ServerActive entry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

int is_ip4(std::string_view text);  // 0 or -1 for each of the three
int is_ip6(std::string_view text);
int is_ip(std::string_view text);

int is_hostname_char(char c);
// 0 when the name is 1 to 128 allowed characters; otherwise -1 and, if `error`
// is given, the reason.
int validate_host_name(std::string_view name, std::string* error);

// "[ipv6]:port", "[ipv6]", a bare IPv6 address, "host:port" or "host".
int parse_active_server(std::string_view text, std::string* host, uint16_t* port, uint16_t default_port);
