#include <windows.h>

#include <csignal>

#include "kelvor_agent/agent_main.h"

namespace {

HANDLE stop_event = nullptr;

void on_signal(int) { SetEvent(stop_event); }

}  // namespace

void wait_for_stop_signal() {
    stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    WaitForSingleObject(stop_event, INFINITE);
}
