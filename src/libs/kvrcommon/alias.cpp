#include "kvrcommon/alias.h"

#include "kvrcommon/str.h"
#include "kvrlog/log.h"

namespace {

constexpr size_t max_alias_name = 118;

std::vector<alias_entry>& storage() {
    static std::vector<alias_entry> list;
    return list;
}

}  // namespace

int add_alias(const std::string& name, const std::string& value, std::string* error) {
    for (const alias_entry& entry : storage()) {
        if (entry.name == name) {
            *error = format_string("failed to add Alias \"%s\": duplicate name", name.c_str());
            return -1;
        }
    }
    storage().insert(storage().begin(), alias_entry{name.substr(0, max_alias_name), value});
    log_write(LOG_LEVEL_DEBUG, "Alias added: \"%s\" -> \"%s\"", name.c_str(), value.c_str());
    return 0;
}

const char* get_alias(const char* key) {
    for (const alias_entry& entry : storage())
        if (entry.name == key) return entry.value.c_str();
    return key;
}

const std::vector<alias_entry>& alias_list() { return storage(); }

void alias_list_free() { storage().clear(); }
