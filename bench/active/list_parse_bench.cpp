// The list of active checks at large sizes: a document of N checks in the form
// a server sends (agent.ping under N different key_orig names) is parsed into
// a fresh list, then parsed again as a refresh does, and the JSON walk alone
// (open, enter each element, read its five tags) is timed over the same text
// to show which part dominates. Wall time per step, best of --passes, and the
// records kept. A benchmark, not a test: it reports figures and never fails.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "kelvor_agent/active/active_exchange.h"
#include "kvrjson/json_parser.h"

namespace {

using steady = std::chrono::steady_clock;

double seconds_since(steady::time_point start) {
    return std::chrono::duration<double>(steady::now() - start).count();
}

std::string list_document(size_t items) {
    std::string doc = "{\"response\":\"success\",\"data\":[";
    char element[160];
    for (size_t i = 0; i < items; ++i) {
        snprintf(element, sizeof element,
                 "%s{\"key\":\"agent.ping\",\"delay\":60,\"lastlogsize\":0,\"mtime\":0,\"key_orig\":\"ping.%07zu\"}",
                 i ? "," : "", i);
        doc += element;
    }
    doc += "]}";
    return doc;
}

// The walk a parse of the list makes through the JSON reader, without the list.
double json_walk(const std::string& doc, size_t* elements) {
    steady::time_point start = steady::now();
    kvr_json_parse jp, data;
    *elements = 0;
    if (kvr_json_open(doc.c_str(), jp) != 0 || kvr_json_enter_by_name(jp, "data", data) != 0) return -1;
    char value[2048];
    for (const char* p = kvr_json_next(data, nullptr); p; p = kvr_json_next(data, p)) {
        kvr_json_parse element;
        if (kvr_json_enter(p, element) != 0) return -1;
        for (const char* tag : {"key", "key_orig", "delay", "lastlogsize", "mtime"})
            kvr_json_value_of(element, tag, value, sizeof value);
        ++*elements;
    }
    return seconds_since(start);
}

// The process's peak resident memory in MB; 0 where not known.
double peak_rss_mb() {
#ifndef _WIN32
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) == 0) return usage.ru_maxrss / 1024.0;
#endif
    return 0;
}

double json_open(const std::string& doc) {
    steady::time_point start = steady::now();
    kvr_json_parse jp;
    if (kvr_json_open(doc.c_str(), jp) != 0) return -1;
    return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<size_t> sizes;
    int passes = 1;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--passes") == 0 && i + 1 < argc)
            passes = std::max(1, std::min(atoi(argv[++i]), 10));
        else
            sizes.push_back(static_cast<size_t>(std::max(1L, std::min(strtol(argv[i], nullptr, 10), 10000000L))));
    }
    if (sizes.empty()) sizes = {100000, 1000000};
    printf("%10s %9s %10s %10s %10s %11s %9s %12s\n", "items", "body MB", "JSON open", "JSON walk", "parse new",
           "parse again", "records", "peak RSS MB");
    for (size_t items : sizes) {
        std::string doc = list_document(items);
        double open = 1e9, walk = 1e9, first = 1e9, again = 1e9;
        size_t elements = 0, records = 0;
        for (int pass = 0; pass < passes; ++pass) {
            open = std::min(open, json_open(doc));
            walk = std::min(walk, json_walk(doc, &elements));
            active_context ctx;
            ctx.host = "127.0.0.1";
            ctx.port = 10051;
            steady::time_point start = steady::now();
            parse_list_of_checks(ctx, doc.c_str());
            first = std::min(first, seconds_since(start));
            start = steady::now();
            parse_list_of_checks(ctx, doc.c_str());
            again = std::min(again, seconds_since(start));
            records = ctx.list.metrics.size();
        }
        printf("%10zu %9.1f %9.3fs %9.3fs %9.3fs %10.3fs %9zu %12.0f\n", items, doc.size() / 1e6, open, walk, first,
               again, records, peak_rss_mb());
        if (elements != items) printf("  (the JSON walk saw %zu elements)\n", elements);
        fflush(stdout);
    }
    return 0;
}
