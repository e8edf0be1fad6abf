// The vfs.file.* items: size, times and existence of a file, its contents, whether
// and where it holds a pattern, and its MD5 digest and cksum checksum.
#pragma once

#include <cstdint>

#include "kvrsysinfo/sysinfo.h"

int vfs_file_size(const item_request& request, item_result& result);
int vfs_file_time(const item_request& request, item_result& result);
int vfs_file_exists(const item_request& request, item_result& result);
int vfs_file_contents(const item_request& request, item_result& result);
int vfs_file_regexp(const item_request& request, item_result& result);
int vfs_file_regmatch(const item_request& request, item_result& result);
int vfs_file_md5sum(const item_request& request, item_result& result);
int vfs_file_cksum(const item_request& request, item_result& result);

// The line range of vfs.file.regexp and vfs.file.regmatch: an absent or empty
// start line is 0, an absent or empty end line 4294967295; otherwise each must be
// an unsigned 32-bit decimal number. 0, or -1 with the message of the first
// parameter that is wrong (`range_message` is the item's text for start > end).
int parse_line_range(const char* start_text, const char* end_text, const char* range_message, uint32_t* start,
                     uint32_t* end, const char** message);
