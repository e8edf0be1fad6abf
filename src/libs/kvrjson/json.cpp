// The JSON writer and the error text of the JSON library.
// Insertion in place keeps the text a valid document after every call, so a
// caller may send or return it at any moment without closing anything.
#include "kvrjson/json.h"

#include <array>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "kvrbase/str.h"

namespace {

thread_local char json_error[KVR_JSON_ERROR_MAX + 1];

// Makes room for `needed` bytes (text, new element and NUL).
void reserve(kvr_json& j, uint64_t needed) {
    if (j.allocated == 0) {
        j.allocated = needed <= KVR_JSON_STATIC_AREA ? KVR_JSON_STATIC_AREA : needed;
    } else if (needed > j.allocated) {
        while (j.allocated < needed) j.allocated *= 2;
    }
    // std::string keeps its own NUL beyond the capacity.
    if (j.buffer.capacity() < j.allocated - 1) j.buffer.reserve(j.allocated - 1);
}

// What a JSON string cannot hold as it stands: the control bytes, DEL, the quote and
// the backslash (the NUL ends the text). A table: one load a byte in the long runs.
constexpr std::array<bool, 256> escaped_bytes = [] {
    std::array<bool, 256> table{};
    for (unsigned c = 0; c < 0x20; ++c) table[c] = true;
    table['"'] = table['\\'] = table[0x7f] = true;
    return table;
}();
bool needs_escape(unsigned char c) { return escaped_bytes[c]; }

void append_escaped(std::string& out, const char* text) {
    // The bytes between two escapes go in at once: log lines hold few escapes.
    for (const char* p = text;; ++p) {
        const char* run = p;
        while (!needs_escape(static_cast<unsigned char>(*p))) ++p;
        out.append(run, static_cast<size_t>(p - run));
        const unsigned char c = static_cast<unsigned char>(*p);
        switch (c) {
            case '\0': return;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                out += "\\u00";
                out += hex_digit_char(c >> 4);
                out += hex_digit_char(c & 0x0f);
        }
    }
}

// The comma and the quoted name that precede every new element.
std::string element_head(const kvr_json& j, const char* name) {
    std::string element;
    if (j.status == 1) element += ',';
    if (name != nullptr) {
        element += '"';
        append_escaped(element, name);
        element += "\":";
    }
    return element;
}

void insert(kvr_json& j, const std::string& element) {
    reserve(j, j.buffer.size() + element.size() + 1);
    j.buffer.insert(j.offset, element);
}

void add_brackets(kvr_json& j, const char* name, const char* brackets) {
    std::string element = element_head(j, name);
    element += brackets;
    insert(j, element);
    j.offset += element.size() - 1;
    j.status = 0;
    j.level++;
}

}  // namespace

const char* kvr_json_last_error() { return json_error; }

void kvr_json_set_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = format_string_v(format, args);
    va_end(args);
    copy_bounded(json_error, text.c_str(), sizeof(json_error));
}

void kvr_json_init(kvr_json& j, size_t initial_size) {
    j.buffer.clear();
    j.allocated = 0;
    j.offset = 0;
    j.status = 0;
    j.level = 0;
    reserve(j, initial_size);
    add_brackets(j, nullptr, "{}");
}

void kvr_json_free(kvr_json& j) {
    std::string().swap(j.buffer);
    j.allocated = 0;
    j.offset = 0;
    j.status = 0;
    j.level = 0;
}

void kvr_json_add_object(kvr_json& j, const char* name) { add_brackets(j, name, "{}"); }

void kvr_json_add_array(kvr_json& j, const char* name) { add_brackets(j, name, "[]"); }

void kvr_json_add_string(kvr_json& j, const char* name, const char* value, int kind) {
    std::string element = element_head(j, name);
    if (value == nullptr) {
        element += "null";
    } else if (kind == KVR_JSON_TYPE_STRING) {
        element += '"';
        append_escaped(element, value);
        element += '"';
    } else {
        append_escaped(element, value);
    }
    insert(j, element);
    j.offset += element.size();
    j.status = 1;
}

void kvr_json_add_uint64(kvr_json& j, const char* name, uint64_t number) {
    char text[24];
    snprintf(text, sizeof(text), "%" PRIu64, number);
    kvr_json_add_string(j, name, text, KVR_JSON_TYPE_INT);
}

int kvr_json_close(kvr_json& j) {
    if (j.level <= 1) {
        kvr_json_set_error("cannot close top level object");
        return FAIL;
    }
    j.offset++;
    j.status = 1;
    j.level--;
    return SUCCEED;
}
