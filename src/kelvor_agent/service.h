// The Windows service tasks (-i -d -s -x) and the dispatcher the run task hands
// control to.
#pragma once

// Carries out one of the service tasks; 0 on success, -1 on failure.
int run_service_task(int task);

// Runs the agent under the service manager or, when not started by it, in the
// console; returns when the agent has stopped.
void run_service_dispatcher();
