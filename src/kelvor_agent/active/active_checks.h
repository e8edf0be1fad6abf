// The active checks thread of one server: uploads, list refreshes and the
// evaluation of the checks that are due.
#pragma once

#include "kelvor_agent/active/active_exchange.h"

// One pass over the list: every due item is evaluated and its value stored.
void process_active_checks(active_context& ctx);

// The thread's loop until the agent stops.
void run_active_checks(active_context& ctx);

// Thread entry; the argument is a thread_args whose `args` is its active_server.
unsigned active_checks_thread(void* argument);
