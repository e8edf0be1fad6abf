// Telling the service manager how the agent stands: systemd's notification
// socket on Linux (nothing without one); Windows has its service controls.
#pragma once

// "READY=1", "RELOADING=1", "STOPPING=1".
void notify_service_manager(const char* state);
