// Substitution of a request's parameters into a user parameter's command line.
#pragma once

#include <string>

#include "kvrsysinfo/item_key.h"

// "$0" the command itself, "$1".."$9" the parameters (absent ones as nothing),
// "$$" one "$". Unless UnsafeUserParameters is 1 a referenced parameter with a
// special character fails the build. 0 or -1 with the reason in `error`.
int build_user_command(const std::string& command, const item_request& request, std::string* out,
                       std::string* error);
