// The JSON reader and writer together: whatever the reader accepts is walked
// through its stepping and decoding, written again with the writer, and read
// back. The second reading must see exactly what the first one saw, and the
// writer's text must always be a document the reader accepts.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "kvrjson/json.h"
#include "kvrjson/json_parser.h"
#include "kvrlog/log.h"

namespace {

struct walker {
    kvr_json out;
    std::vector<char> scratch;  // a decoded text is never longer than its source
    std::string failure;        // what the walk could not do
};

bool copy_value(walker& w, const char* value, const char* name);

bool copy_members(walker& w, const kvr_json_parse& jp) {
    size_t elements = 0;
    for (const char* e = kvr_json_next(jp, nullptr); e != nullptr; e = kvr_json_next(jp, e)) ++elements;
    size_t copied = 0;
    if (*jp.start == '{') {
        // Each name's first pair is also what the search by name finds.
        std::map<std::string, const char*> first;
        const char* v = nullptr;
        while ((v = kvr_json_next_pair(jp, v, w.scratch.data(), w.scratch.size())) != nullptr) {
            const std::string name = w.scratch.data();
            first.emplace(name, v);
            if (!copy_value(w, v, name.c_str())) return false;
            ++copied;
        }
        for (const auto& [name, value] : first) {
            if (name.size() > KVR_JSON_MAX_NAME) continue;
            FUZZ_CHECK(kvr_json_find_pair(jp, name.c_str()) == value, "search for pair [%s]", name.c_str());
        }
    } else {
        for (const char* v = kvr_json_next(jp, nullptr); v != nullptr; v = kvr_json_next(jp, v)) {
            if (!copy_value(w, v, nullptr)) return false;
            ++copied;
        }
    }
    if (copied != elements) w.failure = "pairs and elements differ in number";
    return copied == elements;
}

bool copy_value(walker& w, const char* value, const char* name) {
    int is_null = -1;
    switch (kvr_json_value_type(value)) {
        case KVR_JSON_TYPE_OBJECT:
        case KVR_JSON_TYPE_ARRAY: {
            kvr_json_parse inner;
            if (kvr_json_enter(value, inner) != SUCCEED) {
                w.failure = "cannot enter a validated object or array";
                return false;
            }
            if (*value == '{') {
                kvr_json_add_object(w.out, name);
            } else {
                kvr_json_add_array(w.out, name);
            }
            if (!copy_members(w, inner)) return false;
            return kvr_json_close(w.out) == SUCCEED;
        }
        case KVR_JSON_TYPE_STRING:
        case KVR_JSON_TYPE_INT: {
            const bool string = *value == '"';
            if (kvr_json_read_value(value, w.scratch.data(), w.scratch.size(), &is_null) == nullptr || is_null != 0) {
                w.failure = "cannot read a validated value";
                return false;
            }
            kvr_json_add_string(w.out, name, w.scratch.data(), string ? KVR_JSON_TYPE_STRING : KVR_JSON_TYPE_INT);
            return true;
        }
        case KVR_JSON_TYPE_NULL:
            if (kvr_json_read_value(value, w.scratch.data(), w.scratch.size(), &is_null) == nullptr || is_null != 1) {
                w.failure = "cannot read a validated null";
                return false;
            }
            kvr_json_add_string(w.out, name, nullptr, KVR_JSON_TYPE_STRING);
            return true;
        default:
            // true and false pass validation but the reader has no type for them.
            for (const char* literal : {"true", "false"}) {
                if (strncmp(value, literal, strlen(literal)) == 0) {
                    kvr_json_add_string(w.out, name, literal, KVR_JSON_TYPE_INT);
                    return true;
                }
            }
            w.failure = "a validated value of no known kind";
            return false;
    }
}

// The writer's form of a document the reader accepted.
std::string rewrite(const std::string& text) {
    kvr_json_parse jp;
    FUZZ_CHECK(kvr_json_open(text.c_str(), jp) == SUCCEED, "reopen [%s]", text.c_str());
    walker w;
    w.scratch.resize(text.size() + 1);
    kvr_json_init(w.out, 0);
    const bool walked = copy_members(w, jp);
    FUZZ_CHECK(walked, "walk of [%s]: %s", text.c_str(), w.failure.c_str());
    std::string result = w.out.buffer;
    kvr_json_free(w.out);
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log_open(LOG_TYPE_CONSOLE, LOG_LEVEL_EMPTY, nullptr, 0, nullptr);  // an unknown escape letter logs an error each time
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    kvr_json_parse jp;
    if (kvr_json_open(text.c_str(), jp) != SUCCEED) return 0;
    FUZZ_CHECK(jp.start >= text.c_str() && jp.end < text.c_str() + text.size() && *jp.start == '{' && *jp.end == '}',
               "bounds of [%s]", text.c_str());

    const std::string first = rewrite(text);
    const std::string second = rewrite(first);
    FUZZ_CHECK(first == second, "[%s] written as [%s], then as [%s]", text.c_str(), first.c_str(), second.c_str());
    return 0;
}
