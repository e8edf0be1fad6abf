// Out of memory ends the process with status 1 after a critical log line,
// instead of an exception nobody catches.
#pragma once

void install_out_of_memory_handler();
