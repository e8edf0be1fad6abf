// The interface items called in-process, each against the least a counter
// read can cost on Linux: opening /proc/net/dev, reading it and finding one
// interface's line by hand. Both run in the same process, one after another,
// as thread CPU time per call; the ratio is what to compare between runs.
//
//   kvr_bench_net_if [--calls N] [--no-baseline] [KEY...]   (default: the net.if items on lo)
//
// `bench/net/if_items` runs it, and runs it under `strace -c -f` with
// --no-baseline per key to count the system calls of one request.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kvrsysinfo/common/host_items.h"
#include "kvrsysinfo/item_key.h"
#include "kvrsysinfo/item_result.h"

namespace {

double thread_cpu_us() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// The baseline: one read of /proc/net/dev and the line of `name`.
bool read_proc_net_dev_by_hand(const char* name) {
    const int fd = open("/proc/net/dev", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[65536];
    size_t used = 0;
    for (ssize_t n; used < sizeof buffer - 1 && (n = read(fd, buffer + used, sizeof buffer - 1 - used)) > 0;)
        used += static_cast<size_t>(n);
    close(fd);
    buffer[used] = '\0';
    const size_t length = strlen(name);
    for (const char* line = buffer; *line != '\0';) {
        while (*line == ' ') line++;
        if (strncmp(line, name, length) == 0 && line[length] == ':') {
            unsigned long long bytes = strtoull(line + length + 1, nullptr, 10);
            volatile unsigned long long sink = bytes;
            (void)sink;
            return true;
        }
        const char* end = strchr(line, '\n');
        if (end == nullptr) break;
        line = end + 1;
    }
    return false;
}

using handler = int (*)(const item_request&, item_result&);

handler handler_of(const std::string& key) {
    if (key == "net.if.in") return net_if_in;
    if (key == "net.if.out") return net_if_out;
    if (key == "net.if.total") return net_if_total;
    if (key == "net.if.discovery") return net_if_discovery;
    if (key == "net.if.list") return net_if_list;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    long calls = 20000;
    bool with_baseline = true;
    std::vector<std::string> keys;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--no-baseline") == 0) {
            with_baseline = false;
        } else if (strcmp(argv[i], "--calls") == 0 && i + 1 < argc) {
            calls = strtol(argv[++i], nullptr, 10);
        } else {
            keys.emplace_back(argv[i]);
        }
    }
    if (calls < 1 || calls > 10000000) {
        fprintf(stderr, "--calls 1..10000000\n");
        return 2;
    }
    if (keys.empty()) {
        keys = {"net.if.in[lo,bytes]", "net.if.out[127.0.0.1,packets]", "net.if.discovery", "net.if.list"};
    }

    double start = thread_cpu_us();
    for (long i = 0; with_baseline && i < calls; i++) {
        if (!read_proc_net_dev_by_hand("lo")) {
            fprintf(stderr, "no lo in /proc/net/dev\n");
            return 1;
        }
    }
    const double baseline = with_baseline ? (thread_cpu_us() - start) / static_cast<double>(calls) : 0;
    printf("%ld calls each; baseline: /proc/net/dev read and parsed by hand, %.2f us a call\n", calls, baseline);
    printf("%-34s %10s %8s  %s\n", "key", "us/call", "ratio", "value");
    for (const std::string& key : keys) {
        item_request request;
        if (parse_item_request(key.c_str(), &request) != 0 || handler_of(request.key) == nullptr) {
            fprintf(stderr, "not an interface item: %s\n", key.c_str());
            return 2;
        }
        const handler call = handler_of(request.key);
        std::string shown;
        start = thread_cpu_us();
        for (long i = 0; i < calls; i++) {
            item_result result;
            if (call(request, result) != ITEM_OK) {
                const std::string* message = get_result_message(result);
                fprintf(stderr, "%s: %s\n", key.c_str(), message ? message->c_str() : "failed");
                return 1;
            }
            if (i == 0) shown = *get_result_text(result);
        }
        const double each = (thread_cpu_us() - start) / static_cast<double>(calls);
        if (shown.size() > 40) shown = shown.substr(0, 37) + "...";
        for (char& c : shown)
            if (c == '\n') c = ' ';
        printf("%-34s %10.2f %8.2f  %s\n", key.c_str(), each, baseline > 0 ? each / baseline : 0, shown.c_str());
    }
    return 0;
}
