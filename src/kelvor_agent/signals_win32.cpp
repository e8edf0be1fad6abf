#include <windows.h>

#include <csignal>

#include "kelvor_agent/agent_main.h"

// The C run time calls the handler on a thread of its own; the handler only
// wakes the waiter, and the main thread does the rest.
namespace {

HANDLE stop_event = nullptr;

void on_signal(int signal_number) {
    signal(signal_number, on_signal);
    SetEvent(stop_event);
}

unsigned wait_for_signal(void*) {
    WaitForSingleObject(stop_event, INFINITE);
    return 0;
}

}  // namespace

kvr_thread start_stop_signal_waiter() {
    stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    return kvr_thread_start(wait_for_signal, nullptr);
}
