#include "kvrbase/utf8.h"

#include <cstdint>

size_t utf8_char_length(unsigned char c) {
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0) return 2;
    if ((c & 0xF0) == 0xE0) return 3;
    if ((c & 0xF8) == 0xF0) return 4;
    return 0;
}

namespace {

// The length of the character that starts at text[at] (well-formed by the
// table of RFC 3629: no overlong form, no surrogate, nothing above U+10FFFF),
// or 0 when none does; then *piece is how many bytes, at least one, could
// begin a character before the form breaks.
size_t sequence_at(std::string_view text, size_t at, size_t* piece) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char c = byte(0);
    if (c < 0x80) return 1;
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    }
    size_t good = 1;
    while (good < length && at + good < text.size()) {
        const unsigned char cc = byte(good);
        if (good == 1 ? (cc < low || cc > high) : (cc & 0xC0) != 0x80) break;
        ++good;
    }
    if (length != 0 && good == length) return length;
    *piece = good;
    return 0;
}

}  // namespace

int is_valid_utf8(std::string_view text) {
    size_t piece = 0;
    for (size_t i = 0; i < text.size();) {
        const size_t len = sequence_at(text, i, &piece);
        if (len == 0) return -1;
        i += len;
    }
    return 0;
}

std::string replace_invalid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t piece = 0;
    for (size_t i = 0; i < text.size();) {
        const size_t len = sequence_at(text, i, &piece);
        if (len != 0) {
            out.append(text.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            i += piece;
        }
    }
    return out;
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
