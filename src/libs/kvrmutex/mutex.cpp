// The portable part of the mutex wrappers: source locations for failure
// messages and the failure handler.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kvrbase/str.h"
#include "kvrmutex/mutex.h"

namespace {

kvr_mutex_failure_handler failure_handler = nullptr;
kvr_mutex_warning_handler warning_handler = nullptr;

}  // namespace

const char* kvr_source_location(const char* file) {
    if (file == nullptr) return "";
    const char* found = nullptr;
    for (const char* p = file; *p != '\0'; ++p) {
        bool at_component = p == file || p[-1] == '/' || p[-1] == '\\';
        if (at_component && strncmp(p, "src", 3) == 0 && (p[3] == '/' || p[3] == '\\')) found = p;
    }
    return found != nullptr ? found : file;
}

void kvr_set_mutex_failure_handler(kvr_mutex_failure_handler handler) { failure_handler = handler; }
void kvr_set_mutex_warning_handler(kvr_mutex_warning_handler handler) { warning_handler = handler; }

void kvr_mutex_taken_over(const char* file, int line) {
    std::string message = format_string("[file:'%s',line:%d] lock: the mutex was left locked by a thread that ended; taken over",
                                        kvr_source_location(file), line);
    if (warning_handler != nullptr) {
        warning_handler(message.c_str());
        return;
    }
    fprintf(stderr, "%s\n", message.c_str());
}

void kvr_mutex_failed(const char* file, int line, const char* operation, const char* reason) {
    std::string message =
        format_string("[file:'%s',line:%d] %s failed: %s", kvr_source_location(file), line, operation, reason);
    if (failure_handler != nullptr) failure_handler(message.c_str());
    // No program handler, or one that returned: the guarded data cannot be
    // trusted any more, so nothing may run on.
    fprintf(stderr, "%s\n", message.c_str());
    std::abort();
}
