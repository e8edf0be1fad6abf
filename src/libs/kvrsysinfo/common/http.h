// The web page items: one plain HTTP/1.1 GET per check.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "kvrsysinfo/sysinfo.h"

int web_page_get(const item_request& request, item_result& result);
int web_page_perf(const item_request& request, item_result& result);
int web_page_regexp(const item_request& request, item_result& result);

// The request text, cut to 2047 bytes.
std::string build_http_request(const char* host, const char* path);
// 0 and the response (cut to size - 1 bytes) in *response when it is given, 1
// on failure.
int web_page_fetch(const char* host, const char* path, unsigned short port, std::string* response, size_t size);
// The first line (without its line end) that the pattern matches, turned into
// the output template's text; no value when no line matches.
std::optional<std::string> substitute_first_line(const std::string& text, const char* pattern,
                                                 const char* output_template);
