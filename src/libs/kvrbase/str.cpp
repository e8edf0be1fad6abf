#include "kvrbase/str.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

std::string format_string_v(const char* format, va_list args) {
    char small[1024];
    va_list copy;
    va_copy(copy, args);
    int needed = vsnprintf(small, sizeof(small), format, copy);
    va_end(copy);
    if (needed < 0) return std::string();
    if (static_cast<size_t>(needed) < sizeof(small)) return std::string(small, static_cast<size_t>(needed));
    std::string out(static_cast<size_t>(needed), '\0');
    vsnprintf(out.data(), out.size() + 1, format, args);
    return out;
}

std::string format_string(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = format_string_v(format, args);
    va_end(args);
    return out;
}

void append_format(std::string& out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    out += format_string_v(format, args);
    va_end(args);
}

size_t format_bounded(char* buffer, size_t size, const char* format, ...) {
    if (size == 0) return 0;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, size, format, args);
    va_end(args);
    if (n < 0) {
        buffer[0] = '\0';
        return 0;
    }
    return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

size_t copy_bounded(char* destination, const char* source, size_t size) {
    if (size == 0) return 0;
    size_t n = strnlen(source, size - 1);
    memcpy(destination, source, n);
    destination[n] = '\0';
    return n;
}

size_t append_bounded(char* destination, const char* source, size_t size) {
    size_t used = strlen(destination);
    return copy_bounded(destination + used, source, size - used);
}

size_t trim_right(std::string& text, std::string_view characters) {
    size_t keep = text.find_last_not_of(characters);
    size_t removed = keep == std::string::npos ? text.size() : text.size() - keep - 1;
    text.resize(text.size() - removed);
    return removed;
}

void trim_left(std::string& text, std::string_view characters) {
    text.erase(0, std::min(text.find_first_not_of(characters), text.size()));
}

size_t trim_right(char* text, const char* characters) {
    size_t len = strlen(text), removed = 0;
    while (len > 0 && strchr(characters, text[len - 1]) != nullptr) {
        text[--len] = '\0';
        ++removed;
    }
    return removed;
}

void trim_left(char* text, const char* characters) {
    size_t skip = strspn(text, characters);
    if (skip > 0) memmove(text, text + skip, strlen(text + skip) + 1);
}

void remove_trailing_zeros(std::string& text) {
    if (text.find('.') == std::string::npos) return;
    trim_right(text, "0");
    if (!text.empty() && text.back() == '.') text.pop_back();
}

std::vector<std::string_view> split_list(std::string_view text, char delimiter) {
    std::vector<std::string_view> elements;
    for (size_t start = 0;;) {
        size_t end = text.find(delimiter, start);
        elements.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return elements;
        start = end + 1;
    }
}

void trim_list_blanks(std::string& text, char delimiter) {
    std::string out;
    out.reserve(text.size());
    for (std::string_view piece : split_list(text, delimiter)) {
        std::string element(piece);
        trim_left(element, " \t");
        trim_right(element, " \t");
        out += element;
        out += delimiter;
    }
    out.pop_back();  // the delimiter after the last element
    text = std::move(out);
}
int string_in_list(std::string_view list, std::string_view value, char delimiter) {
    for (std::string_view element : split_list(list, delimiter))
        if (element == value) return 0;
    return -1;
}
int compare_nocase_n(const char* a, const char* b, size_t n) {
    if (a == nullptr && b == nullptr) return 0;
    if (a == nullptr) return 1;
    if (b == nullptr) return -1;
    for (size_t i = 0; i < n; ++i) {
        int ca = tolower(static_cast<unsigned char>(a[i]));
        int cb = tolower(static_cast<unsigned char>(b[i]));
        if (ca != cb) return ca - cb;
        if (ca == '\0') break;
    }
    return 0;
}

const char* find_nocase(const char* haystack, const char* needle) {
    if (needle == nullptr || *needle == '\0') return haystack;
    if (haystack == nullptr || *haystack == '\0') return nullptr;
    size_t n = strlen(needle);
    for (const char* p = haystack; *p != '\0'; ++p)
        if (compare_nocase_n(p, needle, n) == 0) return p;
    return nullptr;
}

void to_upper(std::string& text) {
    for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
}

std::string unescape_octal(std::string_view text) {
    auto octal = [](char c, char highest) { return c >= '0' && c <= highest; };
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\\' && i + 3 < text.size() && octal(text[i + 1], '3') && octal(text[i + 2], '7') &&
            octal(text[i + 3], '7')) {
            out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

char hex_digit_char(unsigned value) {
    return static_cast<char>(value < 10 ? '0' + value : 'a' + (value - 10));
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
