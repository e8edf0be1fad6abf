// The agent's run time: start-up, the wait for a stop, and shutdown.
#pragma once

#include "threads/threads.h"

void agent_main();

// Stops the workers in order (wait up to a second, end the rest, then free
// shared data) and logs the stop message last.
void release_agent_resources();
[[noreturn]] void kvr_on_exit();

// Thread n's kind and number within its kind: the collector first, then the
// listeners, then one active checks thread per active server. 0 or -1.
int thread_kind_of(int thread_number, unsigned char* kind, int* kind_number);

// The number of workers started (0 before the start and outside the run
// task), and whether worker n has started and not yet ended; any thread.
int worker_count();
bool worker_running(int thread_number);

// A thread that ends when SIGINT or SIGTERM arrives (and SIGHUP on Linux). On
// Linux it blocks these signals in the calling thread first, so call it before
// any other thread starts.
kvr_thread start_stop_signal_waiter();
