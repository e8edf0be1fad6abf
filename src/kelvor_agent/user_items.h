// Aliases and user parameters taken from the configuration's Alias and
// UserParameter lists; the first bad definition ends the process.
#pragma once

#include <string>
#include <vector>

void load_aliases(const std::vector<std::string>& definitions);
void load_user_parameters(const std::vector<std::string>& definitions);
