#include "kvrcommon/alias.h"

#include <cstdlib>

#include "kvrlog/log.h"

namespace {

constexpr size_t max_alias_name = 118;

std::vector<alias_entry>& storage() {
    static std::vector<alias_entry> list;
    return list;
}

}  // namespace

void add_alias(const std::string& name, const std::string& value) {
    for (const alias_entry& entry : storage()) {
        if (entry.name == name) {
            log_write(LOG_LEVEL_CRIT, "failed to add Alias \"%s\": duplicate name", name.c_str());
            exit(EXIT_FAILURE);
        }
    }
    storage().insert(storage().begin(), alias_entry{name.substr(0, max_alias_name), value});
    log_write(LOG_LEVEL_DEBUG, "Alias added: \"%s\" -> \"%s\"", name.c_str(), value.c_str());
}

const char* get_alias(const char* key) {
    for (const alias_entry& entry : storage())
        if (entry.name == key) return entry.value.c_str();
    return key;
}

const std::vector<alias_entry>& alias_list() { return storage(); }

void alias_list_free() { storage().clear(); }
