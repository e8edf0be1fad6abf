// The JSON reader: a strict validator run once per document, then scanners that
// step over elements and match brackets in the validated text, and decoders
// that copy one value into a caller's bounded buffer.
#include "kvrjson/json_parser.h"

#include <cstring>
#include <string>

#include "kvrbase/str.h"
#include "kvrlog/log.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

const char* skip_blanks(const char* p) {
    while (is_blank(*p)) ++p;
    return p;
}

// The strict check of one document. Each step returns the character after
// what it accepted, or null with `message` set at the first fault.
class validator {
public:
    std::string message;

    // Returns the closing brace of the object, which only blanks may follow.
    const char* document(const char* p) {
        const char* after = object(p, 1);
        if (after == nullptr) return nullptr;
        p = skip_blanks(after);
        if (*p != '\0') return fail_at("invalid character following JSON object", p);
        return after - 1;
    }

private:
    const char* object(const char* p, int depth) {
        if (*p != '{') return fail_at("invalid object format, expected opening character '{'", p);
        if (depth > KVR_JSON_MAX_DEPTH) return too_deep(p);
        p = skip_blanks(p + 1);
        if (*p == '}') return p + 1;
        for (;;) {
            p = skip_blanks(p);
            if (*p != '"') return fail_at("invalid object name", p);
            if ((p = string(p)) == nullptr) return nullptr;
            p = skip_blanks(p);
            if (*p != ':') return fail_at("invalid object name/value separator", p);
            if ((p = value(p + 1, depth)) == nullptr) return nullptr;
            p = skip_blanks(p);
            if (*p == ',') {
                ++p;
                continue;
            }
            if (*p == '}') return p + 1;
            return fail_at("invalid object format, expected closing character '}'", p);
        }
    }

    const char* fail(const char* text) {
        message = text;
        return nullptr;
    }

    // The rest of the text is cut to what the error text can show anyway.
    const char* fail_at(const char* text, const char* position) {
        message = format_string("%s at: '%.*s'", text, static_cast<int>(KVR_JSON_ERROR_MAX), position);
        return nullptr;
    }

    const char* too_deep(const char* p) {
        message = format_string("nesting of objects and arrays deeper than %d levels at: '%.*s'",
                                KVR_JSON_MAX_DEPTH, static_cast<int>(KVR_JSON_ERROR_MAX), p);
        return nullptr;
    }

    const char* array(const char* p, int depth) {
        if (depth > KVR_JSON_MAX_DEPTH) return too_deep(p);
        p = skip_blanks(p + 1);
        if (*p == ']') return p + 1;
        for (;;) {
            if ((p = value(p, depth)) == nullptr) return nullptr;
            p = skip_blanks(p);
            if (*p == ',') {
                ++p;
                continue;
            }
            if (*p == ']') return p + 1;
            return fail_at("invalid array format, expected closing character ']'", p);
        }
    }

    // `depth` is the level of the object or array that holds the value.
    const char* value(const char* p, int depth) {
        p = skip_blanks(p);
        switch (*p) {
            case '\0': return fail("unexpected end of object value");
            case '"': return string(p);
            case '[': return array(p, depth + 1);
            case '{': return object(p, depth + 1);
            case 't':
            case 'f':
            case 'n': return literal(p);
            default:
                if (*p == '-' || is_digit(*p)) return number(p);
                return fail_at("invalid JSON object value starting character", p);
        }
    }

    const char* string(const char* p) {
        for (++p;; ++p) {
            const unsigned char c = static_cast<unsigned char>(*p);
            if (c == '\0') return fail("unexpected end of string data");
            if (c == '"') return p + 1;
            if (c == '\\') {
                const char* escape = p++;
                if (*p == '\0') return fail_at("invalid escape sequence in string", escape);
                if (*p == 'u') {
                    // Checked one by one, so a short escape never reads past the NUL.
                    for (int i = 1; i <= 4; ++i) {
                        if (hex_digit_value(p[i]) < 0) return fail_at("invalid escape sequence in string", escape);
                    }
                    p += 4;
                }
                continue;
            }
            if (c < 0x20) return fail_at("invalid control character in string data", p);
        }
    }

    const char* number(const char* p) {
        const char* start = p;
        if (*p == '-') ++p;
        if (!is_digit(*p) || (*p == '0' && is_digit(p[1]))) return fail_at("invalid numeric value format", start);
        while (is_digit(*p)) ++p;
        if (*p == '.') {
            ++p;
            while (is_digit(*p)) ++p;
            if (*p == '.') return fail_at("invalid numeric value format", start);
        }
        if (*p == 'e' || *p == 'E') {
            ++p;
            if (*p == '+' || *p == '-') ++p;
            if (*p == '\0') return fail("unexpected end of numeric value");
            if (!is_digit(*p)) return fail_at("invalid power value of number in E notation", start);
            while (is_digit(*p)) ++p;
        }
        return p;
    }

    const char* literal(const char* p) {
        const char* word = *p == 't' ? "true" : *p == 'f' ? "false" : "null";
        const size_t length = strlen(word);
        if (strncmp(p, word, length) != 0) return fail_at("invalid literal value", p);
        return p + length;
    }
};

// The closing bracket that matches the one at `p`, or null.
const char* matching_bracket(const char* p) {
    const char close = *p == '{' ? '}' : ']';
    int level = 0;
    bool in_string = false;
    for (; *p != '\0'; ++p) {
        if (in_string) {
            if (*p == '\\') {
                if (p[1] == '\0') return nullptr;
                ++p;
            } else if (*p == '"') {
                in_string = false;
            }
            continue;
        }
        switch (*p) {
            case '"': in_string = true; break;
            case '{':
            case '[': ++level; break;
            case '}':
            case ']':
                if (--level == 0) return *p == close ? p : nullptr;
                break;
            default: break;
        }
    }
    return nullptr;
}

bool append_byte(char* buffer, size_t capacity, size_t& length, unsigned char byte) {
    if (length + 1 >= capacity) return false;  // the NUL must still fit
    buffer[length++] = static_cast<char>(byte);
    return true;
}

bool append_utf8(char* buffer, size_t capacity, size_t& length, unsigned code) {
    unsigned char bytes[4];
    size_t n;
    if (code < 0x80) {
        bytes[0] = static_cast<unsigned char>(code);
        n = 1;
    } else if (code < 0x800) {
        bytes[0] = static_cast<unsigned char>(0xc0 | (code >> 6));
        bytes[1] = static_cast<unsigned char>(0x80 | (code & 0x3f));
        n = 2;
    } else if (code < 0x10000) {
        bytes[0] = static_cast<unsigned char>(0xe0 | (code >> 12));
        bytes[1] = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3f));
        bytes[2] = static_cast<unsigned char>(0x80 | (code & 0x3f));
        n = 3;
    } else {
        bytes[0] = static_cast<unsigned char>(0xf0 | (code >> 18));
        bytes[1] = static_cast<unsigned char>(0x80 | ((code >> 12) & 0x3f));
        bytes[2] = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3f));
        bytes[3] = static_cast<unsigned char>(0x80 | (code & 0x3f));
        n = 4;
    }
    // A character that does not fit whole fails the decoding rather than being cut.
    if (length + n >= capacity) return false;
    memcpy(buffer + length, bytes, n);
    length += n;
    return true;
}

// The code of four hexadecimal digits at `p`, or -1.
long hex4(const char* p) {
    long code = 0;
    for (int i = 0; i < 4; ++i) {
        const int digit = hex_digit_value(p[i]);
        if (digit < 0) return -1;
        code = code * 16 + digit;
    }
    return code;
}

constexpr unsigned replacement_character = 0xfffd;

// Decodes the \u escape whose "u" is at `p` and returns its last character.
// A surrogate pair becomes one character; a surrogate without its partner
// becomes U+FFFD, so a value always decodes to valid UTF-8.
const char* decode_unicode_escape(const char* p, char* buffer, size_t capacity, size_t& length, bool& fits) {
    long code = hex4(p + 1);
    if (code < 0) {
        fits = false;
        return p;
    }
    p += 4;
    if (code >= 0xd800 && code <= 0xdbff) {
        long low = p[1] == '\\' && p[2] == 'u' ? hex4(p + 3) : -1;
        if (low >= 0xdc00 && low <= 0xdfff) {
            code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
            p += 6;
        } else {
            code = replacement_character;
        }
    } else if (code >= 0xdc00 && code <= 0xdfff) {
        code = replacement_character;
    }
    // The decoded text is NUL-terminated, so an escaped NUL cannot be kept.
    if (code != 0) fits = append_utf8(buffer, capacity, length, static_cast<unsigned>(code));
    return p;
}

// Decodes the string that begins with the double quote at `p`; returns the
// character after its closing quote, or null when it does not fit.
const char* decode_string(const char* p, char* buffer, size_t capacity) {
    if (capacity == 0) return nullptr;
    size_t length = 0;
    for (++p; *p != '"'; ++p) {
        if (*p == '\0') return nullptr;
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\\') {
            switch (*++p) {
                case '"':
                case '/':
                case '\\': c = static_cast<unsigned char>(*p); break;
                case 'b': c = '\b'; break;
                case 'f': c = '\f'; break;
                case 'n': c = '\n'; break;
                case 'r': c = '\r'; break;
                case 't': c = '\t'; break;
                case 'u': {
                    bool fits = true;
                    p = decode_unicode_escape(p, buffer, capacity, length, fits);
                    if (!fits) return nullptr;
                    continue;
                }
                case '\0': return nullptr;
                default:
                    log_write(LOG_LEVEL_CRIT, "ERROR [file:%s,line:%d] Something impossible has just happened.",
                              __FILE__, __LINE__);
                    c = static_cast<unsigned char>(*p);
                    break;
            }
        }
        if (!append_byte(buffer, capacity, length, c)) return nullptr;
    }
    buffer[length] = '\0';
    return p + 1;
}

bool is_number_char(char c) { return is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

const char* copy_number(const char* p, char* buffer, size_t capacity) {
    if (capacity == 0) return nullptr;
    size_t length = 0;
    for (; is_number_char(*p); ++p) {
        if (length + 1 < capacity) buffer[length++] = *p;
    }
    buffer[length] = '\0';
    return p;
}

}  // namespace

int kvr_json_open(const char* text, kvr_json_parse& jp) {
    const char* p = skip_blanks(text);
    if (*p == '\0') return FAIL;
    validator check;
    const char* end = check.document(p);
    if (end == nullptr) {
        kvr_json_set_error("cannot parse as a valid JSON object: %s", check.message.c_str());
        return FAIL;
    }
    jp.start = p;
    jp.end = end;
    return SUCCEED;
}

const char* kvr_json_next(const kvr_json_parse& jp, const char* element) {
    if (element == nullptr) {
        // Blanks alone between the brackets are no element either.
        const char* first = skip_blanks(jp.start + 1);
        return first < jp.end ? first : nullptr;
    }
    int level = 0;
    bool in_string = false;
    for (const char* p = element; p < jp.end; ++p) {
        if (in_string) {
            if (*p == '\\') {
                ++p;
            } else if (*p == '"') {
                in_string = false;
            }
            continue;
        }
        switch (*p) {
            case '"': in_string = true; break;
            case '{':
            case '[': ++level; break;
            case '}':
            case ']':
                if (level == 0) return nullptr;
                --level;
                break;
            case ',':
                if (level == 0) return skip_blanks(p + 1);
                break;
            default: break;
        }
    }
    return nullptr;
}

const char* kvr_json_next_pair(const kvr_json_parse& jp, const char* element, char* name, size_t capacity) {
    const char* p = kvr_json_next(jp, element);
    if (p == nullptr || *p != '"') return nullptr;
    if ((p = decode_string(p, name, capacity)) == nullptr) return nullptr;
    p = skip_blanks(p);
    if (*p != ':') return nullptr;
    return skip_blanks(p + 1);
}

const char* kvr_json_find_pair(const kvr_json_parse& jp, const char* name) {
    char candidate[KVR_JSON_MAX_NAME + 1];
    // A pair whose name is too long to decode cannot be the one sought; the
    // search goes on past it instead of ending there.
    for (const char* p = kvr_json_next(jp, nullptr); p != nullptr; p = kvr_json_next(jp, p)) {
        if (*p != '"') continue;
        const char* after = decode_string(p, candidate, sizeof(candidate));
        if (after == nullptr) continue;
        after = skip_blanks(after);
        if (*after != ':') continue;
        if (strcmp(candidate, name) == 0) return skip_blanks(after + 1);
    }
    kvr_json_set_error("Can't find pair with name \"%s\"", name);
    return nullptr;
}

int kvr_json_value_of(const kvr_json_parse& jp, const char* name, char* buffer, size_t capacity) {
    const char* value = kvr_json_find_pair(jp, name);
    if (value == nullptr) return FAIL;
    return kvr_json_read_value(value, buffer, capacity, nullptr) != nullptr ? SUCCEED : FAIL;
}

int kvr_json_value_type(const char* value) {
    switch (*value) {
        case '"': return KVR_JSON_TYPE_STRING;
        case '[': return KVR_JSON_TYPE_ARRAY;
        case '{': return KVR_JSON_TYPE_OBJECT;
        default: break;
    }
    if (*value == '-' || is_digit(*value)) return KVR_JSON_TYPE_INT;
    if (strncmp(value, "null", 4) == 0) return KVR_JSON_TYPE_NULL;
    kvr_json_set_error("Invalid type of JSON value \"%.64s\"", value);
    return KVR_JSON_TYPE_UNKNOWN;
}

const char* kvr_json_read_value(const char* value, char* buffer, size_t capacity, int* is_null) {
    const char* after;
    int null_value = 0;
    switch (kvr_json_value_type(value)) {
        case KVR_JSON_TYPE_STRING: after = decode_string(value, buffer, capacity); break;
        case KVR_JSON_TYPE_INT: after = copy_number(value, buffer, capacity); break;
        case KVR_JSON_TYPE_NULL:
            if (capacity == 0) return nullptr;
            buffer[0] = '\0';
            after = value + 4;
            null_value = 1;
            break;
        default: return nullptr;
    }
    if (after != nullptr && is_null != nullptr) *is_null = null_value;
    return after;
}

int kvr_json_enter(const char* element, kvr_json_parse& out) {
    const char* end = *element == '{' || *element == '[' ? matching_bracket(element) : nullptr;
    if (end == nullptr) {
        kvr_json_set_error("Can't open JSON object or array \"%.64s\"", element);
        return FAIL;
    }
    out.start = element;
    out.end = end;
    return SUCCEED;
}

int kvr_json_enter_by_name(const kvr_json_parse& jp, const char* name, kvr_json_parse& out) {
    const char* value = kvr_json_find_pair(jp, name);
    if (value == nullptr) return FAIL;
    return kvr_json_enter(value, out);
}
