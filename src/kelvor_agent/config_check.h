// --check-config: the checks a start makes on the configuration, with no
// thread started, no log opened and nothing sent.
#pragma once

#include <string>

// Prints each problem of the file at `path` and its includes to standard error
// ("<file>:<line>: <message>", or a start check's own message) and returns 1;
// or prints "configuration file [<path>] is valid" to standard output and
// returns 0. A bad PerfCounter line ends the process with status 1 and its
// message, as it ends a start.
int check_configuration(const std::string& path);
