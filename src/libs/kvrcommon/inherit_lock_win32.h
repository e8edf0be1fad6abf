#pragma once
// Handles a child process may inherit: a handle that is made inheritable on
// purpose for a moment (a pipe end for one command, a socket on a system
// without WSA_FLAG_NO_HANDLE_INHERIT whose flag is still to be cleared) is so
// only while this lock is held, and processes are started inside it. Each
// command also names what it inherits in a handle list, so handles that come
// inheritable from the system (accepted sockets) stay with the agent.
#include <mutex>

std::mutex& handle_inheritance_lock();
