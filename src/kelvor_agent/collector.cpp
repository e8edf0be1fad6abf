// The collector thread: registers the CPU counters, then runs one collection
// pass of the counter registry per second until the agent stops.
#include "kelvor_agent/collector.h"

#include "kelvor_agent/thread_args.h"
#include "kvrcounters/perfstat.h"
#include "kvrcounters/stats.h"
#include "kvrlog/log.h"
#include "threads/threads.h"

unsigned collector_thread(void* argument) {
    {
        std::unique_ptr<thread_args> args = take_thread_args(argument);
        log_write(LOG_LEVEL_INFORMATION, "agent #%d started [collector]", args->thread_number);
    }
    collector_data* data = get_collector_data();
    // Without the CPU counters the CPU items report that the collector is not
    // started, while the user's counters keep being sampled.
    if (data && init_cpu_collector(data) != 0) free_cpu_collector(data);
    if (data) data->start_tried = true;
    while (agent_running.load() == 1) {
        collect_perfstat();
        kvr_sleep_alertable(1000);
    }
    if (cpu_collector_is_up()) free_cpu_collector(data);
    agent_running = 0;
    return 0;
}
