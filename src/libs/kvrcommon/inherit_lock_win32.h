#pragma once
// Handles a child process may inherit: CreateProcessW with inheritance on
// passes every inheritable handle of the agent, so a handle that is
// inheritable even for a moment (a pipe end made for one command, a socket
// between accept and clearing its flag) must not exist while another thread
// starts a process. Both sides hold this lock for that moment.
#include <mutex>

std::mutex& handle_inheritance_lock();
