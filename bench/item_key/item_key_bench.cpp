// How the cost of taking a key apart grows with its number of parameters:
// parse_item_request against count_key_params, one linear pass over the same
// text, measured in the same run. A ratio that stays level as the key grows
// means the extraction is linear too; a ratio that grows with the key means it
// is not.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "kvrsysinfo/item_key.h"

namespace {

template <typename F>
double best_of_three(F f) {
    double best = 1e300;
    for (int pass = 0; pass < 3; ++pass) {
        const auto start = std::chrono::steady_clock::now();
        f();
        const auto end = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(end - start).count());
    }
    return best;
}

}  // namespace

int main() {
    std::printf("%10s %14s %14s %8s\n", "params", "parse (s)", "count (s)", "ratio");
    for (size_t n : {1000, 10000, 100000, 1000000}) {
        // Parameters of one character each: "k[a,a,...,a]".
        std::string key = "k[a";
        for (size_t i = 1; i < n; ++i) key += ",a";
        key += ']';
        const std::string params = key.substr(2, key.size() - 3);
        int parsed = 0, counted = 0;
        const double parse = best_of_three([&] {
            item_request request;
            if (parse_item_request(key.c_str(), &request) == 0) parsed = request.nparam;
        });
        const double count = best_of_three([&] { counted = count_key_params(params.c_str()); });
        if (parsed != static_cast<int>(n) || counted != static_cast<int>(n)) {
            std::printf("%10zu: parsed %d, counted %d parameters\n", n, parsed, counted);
            continue;
        }
        std::printf("%10zu %14.6f %14.6f %8.1f\n", n, parse, count, parse / count);
        std::fflush(stdout);  // the largest key may take long: show each figure when it is ready
    }
    return 0;
}
