#include <signal.h>

#include "kelvor_agent/agent_main.h"
#include "kelvor_agent/config_reload.h"
#include "kvrlog/log.h"

// The signals are blocked in every thread and taken synchronously by one
// waiter, so that nothing runs inside a signal handler: a reload runs in the
// waiter's own context, and at a stop signal the main thread, woken by the
// waiter's end, logs and shuts down in its own.
namespace {

sigset_t handled_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // A supervisor's or a log rotation's hang-up reloads the configuration.
    sigaddset(&set, SIGHUP);
    // Would end the process unlogged by default; it has no use here.
    sigaddset(&set, SIGUSR1);
    return set;
}

unsigned wait_for_signal(void*) {
    sigset_t set = handled_signals();
    for (;;) {
        int signal_number = 0;
        if (sigwait(&set, &signal_number) != 0) continue;
        switch (signal_number) {
            case SIGHUP: reload_agent_config(); break;
            case SIGUSR1: log_write(LOG_LEVEL_WARNING, "signal SIGUSR1 is not used: ignored"); break;
            default: return static_cast<unsigned>(signal_number);
        }
    }
}

}  // namespace

kvr_thread start_stop_signal_waiter() {
    sigset_t set = handled_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return kvr_thread_start(wait_for_signal, nullptr);
}
