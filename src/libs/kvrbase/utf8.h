// UTF-8 validation and character counting (RFC 3629).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

int is_valid_utf8(std::string_view text);           // 0 valid, -1 otherwise
// The text with every piece that is not UTF-8 replaced by U+FFFD: one for each
// maximal piece that could begin a character, as Unicode recommends.
std::string replace_invalid_utf8(std::string_view text);
size_t utf8_length(std::string_view text);          // characters: bytes that are not 10xxxxxx
size_t utf8_char_length(unsigned char first_byte);  // 1-4 from the first byte, 0 if it cannot start one
size_t utf8_prefix_bytes(std::string_view text, size_t characters);

// Cuts to at most `limit` bytes without splitting a UTF-8 character.
void cut_utf8(std::string& text, size_t limit);
