#include "kelvor_agent/collector.h"

#include "kelvor_agent/thread_args.h"
#include "kvrlog/log.h"
#include "threads/threads.h"

unsigned collector_thread(void* argument) {
    {
        std::unique_ptr<thread_args> args = take_thread_args(argument);
        log_write(LOG_LEVEL_INFORMATION, "agent #%d started [collector]", args->thread_number);
    }
    while (agent_running.load() == 1) {
        // The counters' collection pass goes here once the counter registry exists.
        kvr_sleep_alertable(1000);
    }
    agent_running = 0;
    return 0;
}
