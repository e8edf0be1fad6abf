// Both item key grammars on arbitrary text: the request grammar
// (parse_item_request and the parameter helpers under it) and validate_key,
// which finds where a key ends inside a longer text.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "kvrsysinfo/item_key.h"

namespace {

// A parameter written back in quotes. Not possible for a value that ends in a
// backslash: its closing quote would read as an escaped one.
bool quote(const std::string& value, std::string* out) {
    if (!value.empty() && value.back() == '\\') return false;
    *out += '"';
    for (char c : value) {
        if (c == '"') *out += '\\';
        *out += c;
    }
    *out += '"';
    return true;
}

void check_request(const std::string& text) {
    item_request request;
    if (parse_item_request(text.c_str(), &request) != 0) return;

    FUZZ_CHECK(!request.key.empty(), "key of [%s]", text.c_str());
    for (char c : request.key) FUZZ_CHECK(is_key_name_char(c) == 0, "key of [%s]", text.c_str());
    FUZZ_CHECK(text.compare(0, request.key.size(), request.key) == 0, "key of [%s]", text.c_str());
    FUZZ_CHECK(request.nparam >= 0 && static_cast<size_t>(request.nparam) == request.params.size(),
               "count of [%s]", text.c_str());
    FUZZ_CHECK(get_request_param(request, request.nparam) == nullptr, "param past the end of [%s]", text.c_str());
    FUZZ_CHECK(get_request_param(request, -1) == nullptr, "param -1 of [%s]", text.c_str());

    std::string params;
    FUZZ_CHECK(split_item_key(text.c_str(), nullptr, &params) == (request.nparam > 0 ? 2 : 1), "split of [%s]",
               text.c_str());

    // Each extractable parameter through the fixed-buffer copy: it fits in its
    // length plus one and is refused one byte shorter.
    std::string rebuilt = request.key;
    bool can_rebuild = true;
    for (int i = 0; i < request.nparam; ++i) {
        const char* value = get_request_param(request, i);
        size_t measured = 0;
        if (value == nullptr) {
            // Null only where the parameter cannot be extracted on its own either.
            FUZZ_CHECK(key_param_length(params.c_str(), i + 1, &measured) != 0, "param %d of [%s] lost", i + 1,
                       text.c_str());
            can_rebuild = false;
            continue;
        }
        const size_t length = strlen(value);
        FUZZ_CHECK(key_param_length(params.c_str(), i + 1, &measured) == 0 && measured == length,
                   "length of param %d of [%s]", i + 1, text.c_str());
        std::vector<char> buffer(length + 1, 'x');
        FUZZ_CHECK(copy_key_param(params.c_str(), i + 1, buffer.data(), buffer.size()) == 0 &&
                       strcmp(buffer.data(), value) == 0,
                   "copy of param %d of [%s]", i + 1, text.c_str());
        if (length > 0) {
            FUZZ_CHECK(copy_key_param(params.c_str(), i + 1, buffer.data(), length) == 1 &&
                           strlen(buffer.data()) < length,
                       "short copy of param %d of [%s]", i + 1, text.c_str());
        }
        rebuilt += i == 0 ? "[" : ",";
        if (!quote(value, &rebuilt)) can_rebuild = false;
    }
    if (request.nparam > 0) rebuilt += "]";

    // Written back with every parameter quoted, the key parses to the same values.
    if (!can_rebuild) return;
    item_request again;
    FUZZ_CHECK(parse_item_request(rebuilt.c_str(), &again) == 0, "[%s] rebuilt from [%s] does not parse",
               rebuilt.c_str(), text.c_str());
    FUZZ_CHECK(again.key == request.key && again.nparam == request.nparam, "[%s] rebuilt from [%s]", rebuilt.c_str(),
               text.c_str());
    for (int i = 0; i < request.nparam; ++i) {
        const char* a = get_request_param(request, i);
        const char* b = get_request_param(again, i);
        FUZZ_CHECK(b != nullptr && strcmp(a, b) == 0, "param %d of [%s] rebuilt from [%s]", i + 1, rebuilt.c_str(),
                   text.c_str());
    }
}

void check_validate(const std::string& text) {
    const char* begin = text.c_str();
    const char* cursor = begin;
    const int rc = validate_key(&cursor);
    FUZZ_CHECK(cursor >= begin && cursor <= begin + text.size(), "cursor outside [%s]", begin);
    if (is_key_name_char(text[0]) != 0) {
        FUZZ_CHECK(rc == -1 && cursor == begin, "[%s] begins without a key character", begin);
        return;
    }
    if (rc != 0) return;
    FUZZ_CHECK(cursor > begin, "empty key accepted in [%s]", begin);
    // Where a key ends does not depend on what follows it: the key alone is
    // accepted whole.
    const std::string key(begin, cursor);
    const char* again = key.c_str();
    FUZZ_CHECK(validate_key(&again) == 0 && again == key.c_str() + key.size(), "key [%s] of [%s] alone", key.c_str(),
               begin);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Keys are C strings: the text ends at the first NUL byte.
    std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    check_request(text);
    check_validate(text);
    return 0;
}
