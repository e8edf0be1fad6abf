// String helpers: printf-style formatting into std::string or bounded buffers,
// trimming, list and case-insensitive searches. All text is UTF-8.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kvrbase/common.h"

// printf-style formatting into a new string; `%I64u` of the messages is PRIu64.
std::string format_string(const char* format, ...) KVR_PRINTF(1, 2);
std::string format_string_v(const char* format, va_list args);

// Appends a formatted text to `out`.
void append_format(std::string& out, const char* format, ...) KVR_PRINTF(2, 3);

// Formats into `size` bytes, always NUL-terminated; returns the characters stored
// (at most size - 1, also when cut); size 0 stores nothing and returns 0.
size_t format_bounded(char* buffer, size_t size, const char* format, ...) KVR_PRINTF(3, 4);

// Copies at most size - 1 characters and terminates (nothing when size is 0).
size_t copy_bounded(char* destination, const char* source, size_t size);
// The same after the current end of `destination`; `size` counts the whole buffer.
size_t append_bounded(char* destination, const char* source, size_t size);

// Remove trailing / leading characters that are in `characters`; trim_right
// returns how many were removed.
size_t trim_right(std::string& text, std::string_view characters);
void trim_left(std::string& text, std::string_view characters);
size_t trim_right(char* text, const char* characters);
void trim_left(char* text, const char* characters);

// Only when the text holds a ".": drops trailing "0" characters, then a trailing ".".
void remove_trailing_zeros(std::string& text);

// The elements of a delimiter-separated list, in order, empty ones included:
// "a,,b" gives "a", "", "b"; "" gives one empty element. The views point into
// `text`.
std::vector<std::string_view> split_list(std::string_view text, char delimiter);

// Removes blanks and tabs around every delimiter-separated element.
void trim_list_blanks(std::string& text, char delimiter);

// 0 when `value` equals one element of the delimiter-separated list, -1 otherwise.
int string_in_list(std::string_view list, std::string_view value, char delimiter);

// Case-insensitive compare of at most n characters; null equals null and is
// greater than any other string.
int compare_nocase_n(const char* a, const char* b, size_t n);

// First case-insensitive occurrence of needle; an empty or null needle gives the
// haystack, an empty or null haystack gives null.
const char* find_nocase(const char* haystack, const char* needle);

void to_upper(std::string& text);

// The text with each "\ooo" (three octal digits, the first 0 to 3) replaced by
// its byte, as /proc/mounts and /proc/self/mountinfo escape blanks and backslashes.
std::string unescape_octal(std::string_view text);

char hex_digit_char(unsigned value);
int hex_digit_value(char c);  // -1 for a character that is not a hexadecimal digit
