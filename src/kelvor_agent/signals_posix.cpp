#include <signal.h>

#include "kelvor_agent/agent_main.h"

// The signals are blocked and taken synchronously, so that nothing runs inside
// a signal handler: the main thread logs and shuts down in its own context.
void wait_for_stop_signal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int signal_number = 0;
    while (sigwait(&set, &signal_number) != 0) {
    }
}
