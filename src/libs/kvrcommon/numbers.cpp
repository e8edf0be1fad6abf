#include "kvrcommon/numbers.h"

#include <cstring>

int parse_uint_range(std::string_view text, size_t n, void* value, size_t value_size, uint64_t min, uint64_t max) {
    if (text.empty() || n == 0 || value_size > 8 || (value_size == 0 && value != nullptr)) return -1;
    uint64_t result = 0;
    size_t len = text.size() < n ? text.size() : n;
    for (size_t i = 0; i < len; ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return -1;
        unsigned digit = static_cast<unsigned>(c - '0');
        if (i >= 19) {  // from the 20th digit on the value may no longer fit
            if (result > (UINT64_MAX - digit) / 10) return -1;
        }
        result = result * 10 + digit;
    }
    if (result < min || result > max) return -1;
    if (value != nullptr) {
        unsigned char bytes[8];
        for (size_t i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(result >> (8 * i));
        memcpy(value, bytes, value_size);
    }
    return 0;
}

// The whole text is read: with a fixed count of 21 a longer text of leading
// zeros would have its tail ignored.
int parse_uint64(std::string_view text, uint64_t* value) {
    return parse_uint_range(text, text.size(), value, 0, UINT64_MAX);
}

int str_to_uint64_suffixed(std::string_view text, std::string_view suffixes, uint64_t* value) {
    if (text.empty()) return -1;
    uint64_t factor = 1;
    char last = text.back();
    if (suffixes.find(last) != std::string_view::npos) {
        switch (last) {
            case 'K': factor = UINT64_C(1) << 10; break;
            case 'M': factor = UINT64_C(1) << 20; break;
            case 'G': factor = UINT64_C(1) << 30; break;
            case 'T': factor = UINT64_C(1) << 40; break;
            default: break;
        }
        text.remove_suffix(1);
    }
    uint64_t number = 0;
    if (parse_uint_range(text, text.size(), &number, 0, UINT64_MAX) != 0) return -1;
    if (number > UINT64_MAX / factor) return -1;
    *value = number * factor;
    return 0;
}

int is_double(std::string_view text) {
    size_t i = 0, len = text.size();
    auto digits = [&] {
        size_t start = i;
        while (i < len && text[i] >= '0' && text[i] <= '9') ++i;
        return i - start;
    };
    while (i < len && text[i] == ' ') ++i;
    if (i < len && (text[i] == '+' || text[i] == '-')) ++i;
    size_t before = digits(), after = 0;
    if (i < len && text[i] == '.') {
        ++i;
        after = digits();
    }
    if (before + after == 0) return -1;
    if (i < len && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < len && (text[i] == '+' || text[i] == '-')) ++i;
        if (digits() == 0) return -1;
    }
    while (i < len && text[i] == ' ') ++i;
    return i == len ? 0 : -1;
}
