// Strict parsing of unsigned decimal numbers, size suffixes and floating point text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Reads at most `n` characters of decimal digits into the low `value_size` bytes
// of `value` (little-endian); `value` may be null to only check the text.
// Returns 0 when the number lies in [min, max], -1 otherwise.
int parse_uint_range(std::string_view text, size_t n, void* value, size_t value_size, uint64_t min, uint64_t max);

template <typename T>
int parse_uint_range(std::string_view text, size_t n, T* value, uint64_t min, uint64_t max) {
    return parse_uint_range(text, n, static_cast<void*>(value), sizeof(T), min, max);
}

int parse_uint64(std::string_view text, uint64_t* value);

// A number with an optional trailing suffix out of `suffixes` ("K", "M", "G", "T",
// upper case only). A value whose multiplication leaves 64 bits is refused.
int str_to_uint64_suffixed(std::string_view text, std::string_view suffixes, uint64_t* value);

// 0 for [blanks][+|-]digits[.digits][(e|E)[+|-]digits][blanks], -1 otherwise.
int is_double(std::string_view text);
