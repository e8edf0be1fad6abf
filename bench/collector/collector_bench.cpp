// CPU time of one collection pass with 100 registered counters, against the
// least any pass must do: reading /proc/stat once. Both are measured here, in
// the same run, as thread CPU time.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kvrcounters/perfmon.h"
#include "kvrcounters/perfstat.h"

namespace {

double thread_cpu_us() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

double read_proc_stat_once() {
    double start = thread_cpu_us();
    FILE* f = fopen("/proc/stat", "re");
    char buffer[65536];
    size_t n = f ? fread(buffer, 1, sizeof buffer, f) : 0;
    if (f) fclose(f);
    volatile size_t sink = n;
    (void)sink;
    return thread_cpu_us() - start;
}

}  // namespace

// The least a once-a-second CPU sampler does: wake, read /proc/stat, sleep.
// The run script measures this process beside the idle agent.
int idle_baseline(int seconds) {
    for (int i = 0; i < seconds; ++i) {
        read_proc_stat_once();
        timespec one{1, 0};
        nanosleep(&one, nullptr);
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--idle-baseline") return idle_baseline(atoi(argv[2]));
    init_perf_collector(1);
    std::vector<std::string> paths = {
        "\\System\\Processor Queue Length", "\\System\\Processes",       "\\System\\Threads",
        "\\System\\System Up Time",         "\\System\\Context Switches/sec", "\\Memory\\Available Bytes",
        "\\Memory\\Committed Bytes",        "\\Memory\\Pages/sec",       "\\Network Interface(lo)\\Bytes Received/sec",
        "\\Network Interface(lo)\\Bytes Sent/sec", "\\Network Interface(lo)\\Packets/sec",
        "\\LogicalDisk(/)\\% Free Space",   "\\LogicalDisk(/)\\Free Megabytes",
    };
    const char* modes[] = {"% Processor Time", "% User Time", "% Privileged Time", "% Idle Time"};
    int cpus = perf_processor_count();
    for (int i = -1; i < cpus && paths.size() < 100; ++i)
        for (const char* mode : modes)
            if (paths.size() < 100)
                paths.push_back("\\Processor(" + (i < 0 ? std::string("_Total") : std::to_string(i)) + ")\\" + mode);
    int added = 0;
    std::string error;
    for (size_t k = 0; paths.size() < 100 || k < paths.size(); ++k) {
        if (k >= paths.size()) break;
        // Distinct rings make distinct entries for the same path.
        if (add_perf_counter(nullptr, paths[k].c_str(), 900, &error)) ++added;
    }
    for (int ring = 1; added < 100; ++ring)
        if (add_perf_counter(nullptr, "\\Processor(_Total)\\% Processor Time", ring, &error)) ++added;

    constexpr int passes = 300;
    collect_perfstat();  // the first pass adds nothing to measure
    double start = thread_cpu_us();
    for (int i = 0; i < passes; ++i) collect_perfstat();
    double pass_us = (thread_cpu_us() - start) / passes;
    double baseline_us = 0;
    for (int i = 0; i < passes; ++i) baseline_us += read_proc_stat_once();
    baseline_us /= passes;
    int ready = 0;
    for (perf_counter_entry* e = perf_counter_list_head(); e; e = e->next) ready += e->state == COUNTER_READY;
    printf("counters: %d registered, %d ready\n", added, ready);
    printf("collection pass: %.1f us CPU; reading /proc/stat once: %.1f us CPU; ratio %.1f\n", pass_us, baseline_us,
           pass_us / baseline_us);
    close_perf_collector();
    return 0;
}
