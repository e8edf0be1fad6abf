#include "kelvor_agent/fatal_errors.h"

#include <cstdlib>
#include <new>
#include <string_view>

#include "kvrlog/log.h"
#include "kvrmutex/mutex.h"

namespace {

void out_of_memory() {
    log_write(LOG_LEVEL_CRIT, "kvr_malloc: out of memory.");
    std::_Exit(EXIT_FAILURE);
}

[[noreturn]] void mutex_failed(const char* message) {
    print_error("%s", message);
    exit(EXIT_FAILURE);
}

void mutex_taken_over(const char* message) { log_write(LOG_LEVEL_WARNING, "%s", message); }

}  // namespace

void install_fatal_error_handlers() {
    std::set_new_handler(out_of_memory);
    kvr_set_mutex_failure_handler(mutex_failed);
    kvr_set_mutex_warning_handler(mutex_taken_over);
}

void exit_with_messages(const std::string& text) {
    std::string_view rest = text;
    for (;;) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        print_error("%.*s", static_cast<int>(line.size()), line.data());
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    exit(EXIT_FAILURE);
}
