#include <signal.h>

#include "kelvor_agent/agent_main.h"

// The signals are blocked in every thread and taken synchronously by one
// waiter, so that nothing runs inside a signal handler: the main thread, woken
// by the waiter's end, logs and shuts down in its own context.
namespace {

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // A closed terminal or a hang-up from a supervisor stops the agent as
    // SIGTERM does, with the stop message, instead of killing it unlogged.
    sigaddset(&set, SIGHUP);
    return set;
}

unsigned wait_for_signal(void*) {
    sigset_t set = stop_signals();
    int signal_number = 0;
    while (sigwait(&set, &signal_number) != 0) {
    }
    return static_cast<unsigned>(signal_number);
}

}  // namespace

kvr_thread start_stop_signal_waiter() {
    sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return kvr_thread_start(wait_for_signal, nullptr);
}
