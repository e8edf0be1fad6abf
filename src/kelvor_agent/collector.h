// The collector thread: one collection pass per second over the performance
// counters the agent samples.
#pragma once

unsigned collector_thread(void* argument);
