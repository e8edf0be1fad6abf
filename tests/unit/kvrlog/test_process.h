// Child processes for the log tests: the writer helper is started beside the
// test program, twice at once, on both targets.
#pragma once

#include <memory>
#include <string>
#include <vector>

struct child_process;

struct child_deleter {
    void operator()(child_process* child) const;
};
using child_handle = std::unique_ptr<child_process, child_deleter>;

// The path of a program built into the same directory as this test program.
std::string program_beside_me(const char* name);

// Null when the program cannot be started.
child_handle start_child(const std::string& program, const std::vector<std::string>& arguments);

// The exit status, or -1 when the child did not end within `timeout_seconds`
// (it is then killed).
int wait_child(child_process* child, int timeout_seconds);

long current_process_id();
