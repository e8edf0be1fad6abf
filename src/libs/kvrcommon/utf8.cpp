#include "kvrcommon/utf8.h"

#include <cstdint>

size_t utf8_char_length(unsigned char c) {
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0) return 2;
    if ((c & 0xF0) == 0xE0) return 3;
    if ((c & 0xF8) == 0xF0) return 4;
    return 0;
}

int is_valid_utf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t len = utf8_char_length(c);
        if (len == 0 || i + len > text.size()) return -1;
        if (len == 1) {
            ++i;
            continue;
        }
        uint32_t code = c & (0x7F >> len);
        for (size_t k = 1; k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return -1;
            code = (code << 6) | (cc & 0x3F);
        }
        static const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < smallest[len] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return -1;
        i += len;
    }
    return 0;
}

size_t utf8_length(std::string_view text) {
    size_t n = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

size_t utf8_prefix_bytes(std::string_view text, size_t characters) {
    size_t bytes = 0;
    for (size_t n = 0; n < characters && bytes < text.size(); ++n) {
        size_t len = utf8_char_length(static_cast<unsigned char>(text[bytes]));
        if (len == 0) break;
        bytes += len;
        if (bytes > text.size()) bytes = text.size();
    }
    return bytes;
}

void cut_utf8(std::string& text, size_t limit) {
    if (text.size() <= limit) return;
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
}
