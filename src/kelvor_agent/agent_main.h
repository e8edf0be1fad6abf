// The agent's run time: start-up, the wait for a stop, and shutdown.
#pragma once

void agent_main();

// Blocks until SIGINT or SIGTERM arrives (per platform).
void wait_for_stop_signal();
