// A logrt item over a directory of many matching files with the same mtime:
// the CPU and wall time of each check and the peak memory, against a script
// that lists the directory, takes every entry's status and matches its name (the
// least any check must do), run on the same directory in the same run. Then one
// check is stopped from another thread in its middle, and the time until it
// returns is shown. A benchmark, not a test: it prints figures and never fails.
#include <sys/resource.h>
#include <time.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "kelvor_agent/logfiles/logrt.h"
#include "kelvor_agent/thread_args.h"

namespace {

double cpu_seconds() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

long peak_rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

int count_value(void* context, const log_record&) {
    ++*static_cast<long*>(context);
    return 0;
}

double script_seconds(const std::string& dir) {
    std::string command = "python3 -c 'import os,re,sys,time\n"
                          "t=time.monotonic(); r=re.compile(r\"app[0-9]+\\.log$\"); n=0\n"
                          "for e in os.scandir(sys.argv[1]):\n"
                          "  s=os.stat(e.path)\n"
                          "  n+=bool(r.search(e.name))\n"
                          "print(time.monotonic()-t)' " + dir;
    FILE* p = popen(command.c_str(), "r");
    double seconds = -1;
    if (p != nullptr) {
        if (std::fscanf(p, "%lf", &seconds) != 1) seconds = -1;
        pclose(p);
    }
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    int files = argc > 1 ? std::atoi(argv[1]) : 50000;
    int checks = argc > 2 ? std::atoi(argv[2]) : 3;
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("kvr_bench_logrt_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    time_t stamp = time(nullptr) - 10;
    for (int i = 0; i < files; ++i) {
        std::string name = (dir / ("app" + std::to_string(i) + ".log")).string();
        std::ofstream(name) << "line " << i << "\n";
        utimbuf times{stamp, stamp};
        utime(name.c_str(), &times);
    }
    std::printf("%d matching files, one line each, all with the same mtime\n", files);
    double best_script = 1e9;
    for (int i = 0; i < 3; ++i) {
        double s = script_seconds(dir.string());
        if (s > 0 && s < best_script) best_script = s;
    }
    std::printf("script (list + stat + regex): %.3f s (best of 3)\n", best_script);

    log_position position;
    std::string item = (dir / "app[0-9]+\\.log$").string();
    long values = 0;
    for (int c = 0; c < checks; ++c) {
        log_reading reading;
        reading.analyse_budget = 4 * files;
        reading.send_budget = files;
        reading.sink = log_value_sink{&count_value, &values};
        std::string error;
        double w0 = wall_seconds(), c0 = cpu_seconds();
        process_logrt(1, item.c_str(), position, reading, &error);
        double w1 = wall_seconds(), c1 = cpu_seconds();
        std::printf("check %d: wall %.3f s, CPU %.3f s (%.2f x the script), values so far %ld, peak RSS %ld KiB%s%s\n",
                    c + 1, w1 - w0, c1 - c0, (c1 - c0) / best_script, values, peak_rss_kib(),
                    error.empty() ? "" : ", error: ", error.c_str());
        // A new line in one file, so that later checks have something to read.
        std::ofstream(dir / "app0.log", std::ios::app) << "more " << c << "\n";
    }
    // A first check of a fresh item over the same directory, stopped 0.3 s in.
    {
        log_position fresh;
        long count = 0;
        log_reading reading;
        reading.analyse_budget = 4 * files;
        reading.send_budget = files;
        reading.sink = log_value_sink{&count_value, &count};
        std::string error;
        double start = wall_seconds(), stopped_at = 0, returned_at = 0;
        std::thread check([&] {
            process_logrt(1, item.c_str(), fresh, reading, &error);
            returned_at = wall_seconds();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stopped_at = wall_seconds();
        agent_running = 0;
        check.join();
        agent_running = 1;
        std::printf("stop in the middle of a check: returned %.3f s after the stop (%.3f s after its start), %ld values\n",
                    returned_at - stopped_at, returned_at - start, count);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
