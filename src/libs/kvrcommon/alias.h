// Key aliases: an alias name stands for a whole key text. The list is built
// before the workers start and only read afterwards; the newest comes first.
#pragma once

#include <string>
#include <vector>

struct alias_entry {
    std::string name;
    std::string value;
};

// 0, or -1 with "failed to add Alias \"%s\": duplicate name" in `error` when
// the name exists already (a fatal configuration error for the program).
int add_alias(const std::string& name, const std::string& value, std::string* error);
// The target of an alias whose name equals the whole key text, else the text.
const char* get_alias(const char* key);
const std::vector<alias_entry>& alias_list();
void alias_list_free();
