#include "kvrsysinfo/item_result.h"

#include <cinttypes>
#include <cmath>

#include "kvrbase/str.h"
#include "kvrcommon/numbers.h"

void init_item_result(item_result& result) { result = item_result{}; }

void free_item_result(item_result& result) { init_item_result(result); }

void set_result_uint64(item_result& result, uint64_t value) {
    result.value_uint64 = value;
    result.types |= RESULT_UINT64;
}

void set_result_double(item_result& result, double value) {
    result.value_double = value;
    result.types |= RESULT_DOUBLE;
}

void set_result_string(item_result& result, std::string value) {
    result.value_string = std::move(value);
    result.types |= RESULT_STRING;
}

void set_result_text(item_result& result, std::string value) {
    result.value_text = std::move(value);
    result.types |= RESULT_TEXT;
}

void set_result_message(item_result& result, std::string message) {
    result.message = std::move(message);
    result.types |= RESULT_MESSAGE;
}

namespace {

// The textual value a number is read from: the string, else the text.
std::string* numeric_source(item_result& result) {
    if (result.types & RESULT_STRING) return &result.value_string;
    if (result.types & RESULT_TEXT) return &result.value_text;
    return nullptr;
}

// Blanks and quotes around the number, and leading "+" signs, go; in place.
void trim_number(std::string& text) {
    trim_right(text, " \"");
    trim_left(text, " \"+");
}

}  // namespace

const uint64_t* get_result_uint64(item_result& result) {
    if (result.types & RESULT_UINT64) return &result.value_uint64;
    if (result.types & RESULT_DOUBLE) {
        // Out of range (negative, NaN, 2^64 and above) has no unsigned value.
        double d = result.value_double;
        if (!(d >= 0.0 && d < 18446744073709551616.0)) return nullptr;
        set_result_uint64(result, static_cast<uint64_t>(d));
        return &result.value_uint64;
    }
    std::string* text = numeric_source(result);
    if (text == nullptr) return nullptr;
    trim_number(*text);
    remove_trailing_zeros(*text);
    uint64_t value;
    if (text->size() > 20 || parse_uint64(*text, &value) != 0) return nullptr;
    set_result_uint64(result, value);
    return &result.value_uint64;
}

const double* get_result_double(item_result& result) {
    if (result.types & RESULT_DOUBLE) return &result.value_double;
    if (result.types & RESULT_UINT64) {
        set_result_double(result, static_cast<double>(result.value_uint64));
        return &result.value_double;
    }
    std::string* text = numeric_source(result);
    if (text == nullptr) return nullptr;
    trim_number(*text);
    if (is_double(*text) != 0) return nullptr;
    set_result_double(result, atof(text->c_str()));
    return &result.value_double;
}

const std::string* get_result_string(item_result& result) {
    if (result.types & RESULT_STRING) return &result.value_string;
    if (result.types & RESULT_TEXT) {
        set_result_string(result, result.value_text.substr(0, result.value_text.find_first_of("\r\n")));
    } else if (result.types & RESULT_UINT64) {
        set_result_string(result, format_string("%" PRIu64, result.value_uint64));
    } else if (result.types & RESULT_DOUBLE) {
        set_result_string(result, format_string("%f", result.value_double));
    } else {
        return nullptr;
    }
    return &result.value_string;
}

const std::string* get_result_text(item_result& result) {
    if (result.types & RESULT_TEXT) return &result.value_text;
    if (result.types & RESULT_STRING) {
        set_result_text(result, result.value_string);
    } else if (result.types & RESULT_UINT64) {
        set_result_text(result, std::to_string(result.value_uint64));
    } else if (result.types & RESULT_DOUBLE) {
        set_result_text(result, format_string("%f", result.value_double));
    } else {
        return nullptr;
    }
    return &result.value_text;
}

const std::string* get_result_message(const item_result& result) {
    return (result.types & RESULT_MESSAGE) ? &result.message : nullptr;
}
