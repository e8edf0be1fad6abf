#include "kvrcommon/alias.h"

#include "kvrbase/str.h"
#include "kvrlog/log.h"

namespace {

constexpr size_t max_alias_name = 118;

std::vector<alias_entry>& storage() {
    static std::vector<alias_entry> list;
    return list;
}

}  // namespace

int add_alias(std::vector<alias_entry>& list, const std::string& name, const std::string& value, std::string* error) {
    for (const alias_entry& entry : list) {
        if (entry.name == name) {
            *error = format_string("failed to add Alias \"%s\": duplicate name", name.c_str());
            return -1;
        }
    }
    list.insert(list.begin(), alias_entry{name.substr(0, max_alias_name), value});
    log_write(LOG_LEVEL_DEBUG, "Alias added: \"%s\" -> \"%s\"", name.c_str(), value.c_str());
    return 0;
}

const char* find_alias(const std::vector<alias_entry>& list, const char* key) {
    for (const alias_entry& entry : list)
        if (entry.name == key) return entry.value.c_str();
    return key;
}

int add_alias(const std::string& name, const std::string& value, std::string* error) {
    return add_alias(storage(), name, value, error);
}

const char* get_alias(const char* key) { return find_alias(storage(), key); }

const std::vector<alias_entry>& alias_list() { return storage(); }

void alias_list_free() { storage().clear(); }
