// Test helper: rebuilds a document with the writer, reaching every value only
// through the reader's stepping, bracket matching and decoding. A document
// rewritten this way shows exactly what the reader saw in it.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kvrjson/json.h"
#include "kvrjson/json_parser.h"

namespace json_walk {

struct walk {
    kvr_json out;
    std::vector<char> scratch;          // decoded text is never longer than its source
    std::vector<std::string> strings;   // every decoded name and string value
    // Also check that the search by name finds each name's first pair.
    bool check_search = false;
    std::string failure;                // what the walk could not do
};

inline bool fail(walk& w, const std::string& why) {
    w.failure = why;
    return false;
}

inline bool copy_value(walk& w, const char* value, const char* name);

// Copies the elements of an object (as pairs) or an array into w.out. Fails when
// the pair stepping sees fewer pairs than the element stepping sees elements.
inline bool copy_members(walk& w, const kvr_json_parse& jp) {
    size_t elements = 0, copied = 0;
    for (const char* e = kvr_json_next(jp, nullptr); e != nullptr; e = kvr_json_next(jp, e)) ++elements;
    if (*jp.start == '{') {
        std::map<std::string, const char*> first;
        const char* v = nullptr;
        while ((v = kvr_json_next_pair(jp, v, w.scratch.data(), w.scratch.size())) != nullptr) {
            const std::string name = w.scratch.data();
            w.strings.push_back(name);
            first.emplace(name, v);
            if (!copy_value(w, v, name.c_str())) return false;
            ++copied;
        }
        if (w.check_search)
            for (const auto& [name, value] : first)
                if (name.size() <= KVR_JSON_MAX_NAME && kvr_json_find_pair(jp, name.c_str()) != value)
                    return fail(w, "the search for [" + name + "] finds another pair");
    } else {
        for (const char* v = kvr_json_next(jp, nullptr); v != nullptr; v = kvr_json_next(jp, v)) {
            if (!copy_value(w, v, nullptr)) return false;
            ++copied;
        }
    }
    return copied == elements || fail(w, "pairs and elements differ in number");
}

inline bool copy_value(walk& w, const char* value, const char* name) {
    int is_null = -1;
    switch (kvr_json_value_type(value)) {
        case KVR_JSON_TYPE_OBJECT:
        case KVR_JSON_TYPE_ARRAY: {
            kvr_json_parse inner;
            if (kvr_json_enter(value, inner) != SUCCEED) return fail(w, "cannot enter a validated object or array");
            if (*value == '{') {
                kvr_json_add_object(w.out, name);
            } else {
                kvr_json_add_array(w.out, name);
            }
            if (!copy_members(w, inner)) return false;
            return kvr_json_close(w.out) == SUCCEED;
        }
        case KVR_JSON_TYPE_STRING:
            if (kvr_json_read_value(value, w.scratch.data(), w.scratch.size(), &is_null) == nullptr || is_null != 0)
                return fail(w, "cannot read a validated string");
            w.strings.push_back(w.scratch.data());
            kvr_json_add_string(w.out, name, w.scratch.data(), KVR_JSON_TYPE_STRING);
            return true;
        case KVR_JSON_TYPE_INT:
            if (kvr_json_read_value(value, w.scratch.data(), w.scratch.size(), &is_null) == nullptr || is_null != 0)
                return fail(w, "cannot read a validated number");
            kvr_json_add_string(w.out, name, w.scratch.data(), KVR_JSON_TYPE_INT);
            return true;
        case KVR_JSON_TYPE_NULL:
            if (kvr_json_read_value(value, w.scratch.data(), w.scratch.size(), &is_null) == nullptr || is_null != 1)
                return fail(w, "cannot read a validated null");
            kvr_json_add_string(w.out, name, nullptr, KVR_JSON_TYPE_STRING);
            return true;
        default:
            // true and false pass validation but have no readable type.
            for (const char* literal : {"true", "false"}) {
                if (strncmp(value, literal, strlen(literal)) == 0) {
                    kvr_json_add_string(w.out, name, literal, KVR_JSON_TYPE_INT);
                    return true;
                }
            }
            return fail(w, "a validated value of no known kind");
    }
}

// The writer's form of `text`, or "" when it does not open or cannot be walked.
inline std::string rewrite(const std::string& text, std::vector<std::string>* strings = nullptr) {
    kvr_json_parse jp;
    if (kvr_json_open(text.c_str(), jp) != SUCCEED) return "";
    walk w;
    w.scratch.resize(text.size() + 1);
    kvr_json_init(w.out, 0);
    const bool ok = copy_members(w, jp);
    std::string result = ok ? w.out.buffer : "";
    kvr_json_free(w.out);
    if (strings != nullptr) *strings = std::move(w.strings);
    return result;
}

// `text` without the blanks outside strings.
inline std::string minify(const std::string& text) {
    std::string out;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            out += c;
            if (c == '\\' && i + 1 < text.size()) {
                out += text[++i];
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
            out += c;
        } else if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            out += c;
        }
    }
    return out;
}

}  // namespace json_walk
