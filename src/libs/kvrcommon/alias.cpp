#include "kvrcommon/alias.h"

namespace {

std::vector<alias_entry>& storage() {
    static std::vector<alias_entry> list;
    return list;
}

}  // namespace

void add_alias(const std::string& name, const std::string& value) {
    storage().insert(storage().begin(), alias_entry{name, value});
}

const char* get_alias(const char* key) {
    for (const alias_entry& entry : storage())
        if (entry.name == key) return entry.value.c_str();
    return key;
}

const std::vector<alias_entry>& alias_list() { return storage(); }

void alias_list_free() { storage().clear(); }
