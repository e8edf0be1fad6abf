// Key aliases: an alias name stands for a whole key text. The list is built
// before the workers start and only read afterwards; the newest comes first.
#pragma once

#include <string>
#include <vector>

struct alias_entry {
    std::string name;
    std::string value;
};

// A name that exists already is a fatal configuration error.
void add_alias(const std::string& name, const std::string& value);
// The target of an alias whose name equals the whole key text, else the text.
const char* get_alias(const char* key);
const std::vector<alias_entry>& alias_list();
void alias_list_free();
