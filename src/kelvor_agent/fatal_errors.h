// The program's side of the failures that end the process: the libraries
// return them or report them through a handler, and the program prints and
// exits here.
#pragma once

#include <string>

// Out of memory ends the process with status 1 after a critical log line,
// instead of an exception nobody catches; a failed mutex lock or unlock prints
// its message and ends the process with status 1; a mutex taken over from a
// thread that ended while holding it is logged as a warning.
void install_fatal_error_handlers();

// Prints every line of `text` to standard error as print_error does and ends
// the process with status 1.
[[noreturn]] void exit_with_messages(const std::string& text);
