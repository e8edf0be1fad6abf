// Key aliases: an alias name stands for a whole key text; the newest comes
// first. A list is built before anyone reads it and only read afterwards: the
// program builds a new list for a new configuration instead of changing one.
#pragma once

#include <string>
#include <vector>

struct alias_entry {
    std::string name;
    std::string value;
};

// 0, or -1 with "failed to add Alias \"%s\": duplicate name" in `error` when
// the name exists already (a fatal configuration error for the program).
int add_alias(std::vector<alias_entry>& list, const std::string& name, const std::string& value, std::string* error);
// The target of an alias in `list` whose name equals the whole key text, else the text.
const char* find_alias(const std::vector<alias_entry>& list, const char* key);

// The same on the process-wide list.
int add_alias(const std::string& name, const std::string& value, std::string* error);
// The target of an alias whose name equals the whole key text, else the text.
const char* get_alias(const char* key);
const std::vector<alias_entry>& alias_list();
void alias_list_free();
