// The JSON reader and writer together: whatever the reader accepts is walked
// through its stepping and decoding, written again with the writer, and read
// back. The second reading must see exactly what the first one saw, and the
// writer's text must always be a document the reader accepts.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "kvrjson/json.h"
#include "kvrjson/json_parser.h"
#include "kvrjson/json_walk.h"
#include "kvrlog/log.h"

namespace {

// The writer's form of a document the reader accepted.
std::string rewrite(const std::string& text) {
    kvr_json_parse jp;
    FUZZ_CHECK(kvr_json_open(text.c_str(), jp) == SUCCEED, "reopen [%s]", text.c_str());
    json_walk::walk w;
    w.check_search = true;
    w.scratch.resize(text.size() + 1);
    kvr_json_init(w.out, 0);
    const bool walked = json_walk::copy_members(w, jp);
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
