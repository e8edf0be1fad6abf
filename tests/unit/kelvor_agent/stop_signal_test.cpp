#include <gtest/gtest.h>

#include <csignal>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "kelvor_agent/agent_main.h"

namespace {

// As from outside: to the process, not to one thread.
void send_to_process(int sig) {
#ifdef _WIN32
    raise(sig);
#else
    kill(getpid(), sig);
#endif
}

// Ctrl+C and SIGTERM reach the agent only through the waiter thread: raising
// the signal must end it.
TEST(StopSignal, RaisingTheSignalEndsTheWaiter) {
#ifdef _WIN32
    const int stop_signals[] = {SIGINT, SIGTERM};
#else
    const int stop_signals[] = {SIGINT, SIGTERM};
#endif
    for (int sig : stop_signals) {
        kvr_thread waiter = start_stop_signal_waiter();
        ASSERT_FALSE(waiter.is_null());
        EXPECT_EQ(KVR_WAIT_TIMEOUT, kvr_threads_wait(&waiter, 1, false, 200)) << sig;
        send_to_process(sig);
        EXPECT_EQ(0u, kvr_threads_wait(&waiter, 1, false, 5000)) << sig;
        kvr_thread_wait(&waiter, nullptr);
    }
}

#ifndef _WIN32
// A hang-up reloads (here without a readable file: the running configuration
// stays) and SIGUSR1 is logged and ignored; neither may end the waiter or
// the process.
TEST(StopSignal, HangUpAndUser1KeepTheWaiterRunning) {
    kvr_thread waiter = start_stop_signal_waiter();
    ASSERT_FALSE(waiter.is_null());
    for (int sig : {SIGHUP, SIGUSR1, SIGHUP}) {
        send_to_process(sig);
        EXPECT_EQ(KVR_WAIT_TIMEOUT, kvr_threads_wait(&waiter, 1, false, 300)) << sig;
    }
    send_to_process(SIGTERM);
    EXPECT_EQ(0u, kvr_threads_wait(&waiter, 1, false, 5000));
    kvr_thread_wait(&waiter, nullptr);
}
#endif

}  // namespace
