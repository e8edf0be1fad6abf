#include "kelvor_agent/user_items.h"

#include <cstdlib>

#include "kvrcommon/alias.h"
#include "kvrlog/log.h"
#include "kvrsysinfo/common/run.h"
#include "kvrsysinfo/item_key.h"

namespace {

[[noreturn]] void bad_alias(const std::string& definition, const char* stopped_at) {
    log_write(LOG_LEVEL_CRIT, "cannot add alias \"%s\": invalid character at position %ld", definition.c_str(),
              static_cast<long>(stopped_at - definition.c_str()) + 1);
    exit(EXIT_FAILURE);
}

}  // namespace

void load_aliases(const std::vector<std::string>& definitions) {
    for (const std::string& definition : definitions) {
        const char* start = definition.c_str();
        const char* cursor = start;
        if (validate_key(&cursor) != 0 || *cursor != ':') bad_alias(definition, cursor);
        const char* target = cursor + 1;
        cursor = target;
        if (validate_key(&cursor) != 0 || *cursor != '\0') bad_alias(definition, cursor);
        std::string error;
        if (add_alias(std::string(start, static_cast<size_t>(target - 1 - start)), std::string(target), &error) != 0) {
            log_write(LOG_LEVEL_CRIT, "%s", error.c_str());
            exit(EXIT_FAILURE);
        }
    }
}

void load_user_parameters(const std::vector<std::string>& definitions) {
    for (const std::string& definition : definitions) {
        size_t comma = definition.find(',');
        if (comma == std::string::npos) {
            log_write(LOG_LEVEL_CRIT, "cannot add user parameter \"%s\": not comma-separated", definition.c_str());
            exit(EXIT_FAILURE);
        }
        std::string error;
        if (add_user_parameter(definition.substr(0, comma), definition.substr(comma + 1), &error) != 0) {
            log_write(LOG_LEVEL_CRIT, "cannot add user parameter \"%s\": %s", definition.c_str(), error.c_str());
            exit(EXIT_FAILURE);
        }
    }
}
