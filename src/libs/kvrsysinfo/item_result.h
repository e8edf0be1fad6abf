// The record every item handler fills: several value kinds at once, each marked
// by a bit, with conversions between them on read.
#pragma once

#include <cstdint>
#include <string>

constexpr unsigned RESULT_UINT64 = 0x01;
constexpr unsigned RESULT_DOUBLE = 0x02;
constexpr unsigned RESULT_STRING = 0x04;
constexpr unsigned RESULT_TEXT = 0x08;
constexpr unsigned RESULT_MESSAGE = 0x20;

struct item_result {
    unsigned types = 0;
    uint64_t value_uint64 = 0;
    double value_double = 0;
    std::string value_string;
    std::string value_text;
    std::string message;
};

void init_item_result(item_result& result);
void free_item_result(item_result& result);

void set_result_uint64(item_result& result, uint64_t value);
void set_result_double(item_result& result, double value);
void set_result_string(item_result& result, std::string value);
void set_result_text(item_result& result, std::string value);
void set_result_message(item_result& result, std::string message);

// The value of that kind, converted from another kind when needed (the
// converted value is kept with its bit set), or null when no conversion applies.
const uint64_t* get_result_uint64(item_result& result);
const double* get_result_double(item_result& result);
const std::string* get_result_string(item_result& result);
const std::string* get_result_text(item_result& result);
const std::string* get_result_message(const item_result& result);
