// Lines per second of our regex engine against glibc's regexec on a generated log of
// one million lines, for typical log-item patterns; prints both and the ratio. Then
// short patterns whose expanded program is large: compile and match times of both
// engines on 4 KiB of text, or the refusal.
// Not a test: it reports figures (and fails only if the engines disagree).
#include <regex.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kvrregexp/posix_ere.h"

namespace {

uint64_t next_random(uint64_t& state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

// Something like an application log: levels, threads, HTTP requests, timeouts.
void write_log(const std::string& path, size_t lines) {
    static const char* const levels[] = {"INFO", "INFO", "INFO", "DEBUG", "DEBUG", "WARN", "ERROR"};
    static const char* const methods[] = {"GET", "GET", "POST", "PUT", "DELETE"};
    static const char* const paths[] = {"/api/users", "/api/orders", "/static/app.js", "/api/v2/items",
                                        "/health", "/api/login"};
    static const int statuses[] = {200, 200, 200, 201, 304, 400, 404, 500, 503};
    static const char* const messages[] = {
        "connection to db-1 established", "cache miss for key session:", "request timeout after 30s",
        "retrying upstream call", "an error occurred while reading config", "user logged in",
        "scheduled job finished", "disk usage at 81%"};
    std::ofstream out(path, std::ios::binary);
    uint64_t state = 0x2545f4914f6cdd1dull;
    std::string line;
    for (size_t i = 0; i < lines; ++i) {
        uint64_t r = next_random(state);
        char head[64];
        std::snprintf(head, sizeof(head), "2026-12-22 %02u:%02u:%02u.%03u [%s] worker-%u: ",
                      static_cast<unsigned>(r % 24), static_cast<unsigned>((r >> 5) % 60),
                      static_cast<unsigned>((r >> 11) % 60), static_cast<unsigned>((r >> 17) % 1000),
                      levels[(r >> 27) % 7], static_cast<unsigned>((r >> 30) % 16));
        line = head;
        if ((r >> 34) % 2 == 0) {
            char req[128];
            std::snprintf(req, sizeof(req), "%s %s %d %ums", methods[(r >> 35) % 5], paths[(r >> 38) % 6],
                          statuses[(r >> 41) % 9], static_cast<unsigned>((r >> 45) % 900));
            line += req;
        } else {
            line += messages[(r >> 35) % 8];
            line += std::to_string((r >> 40) % 100000);
        }
        out << line << '\n';
    }
}

std::vector<std::string> read_lines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

using clock_type = std::chrono::steady_clock;

template <typename F>
double best_lines_per_second(const std::vector<std::string>& lines, F&& match_line, size_t* matched) {
    double best = 0;
    for (int pass = 0; pass < 3; ++pass) {
        size_t count = 0;
        auto start = clock_type::now();
        for (const std::string& line : lines) count += match_line(line) ? 1 : 0;
        double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
        best = std::max(best, static_cast<double>(lines.size()) / seconds);
        *matched = count;
    }
    return best;
}

double milliseconds_since(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

struct hostile_case {
    const char* pattern;
    std::string text;
};

// Patterns a server could send that make an engine work hard: counted repetitions
// stacked or large, and a DFA whose states are all different.
std::vector<hostile_case> hostile_cases() {
    std::string ab;
    while (ab.size() < 4095) ab += "ab";
    ab.resize(4095);
    std::string bits;
    uint64_t state = 0x9e3779b97f4a7c15ull;
    while (bits.size() < 4096) bits.push_back(next_random(state) & 1 ? 'a' : 'b');
    return {
        // found by fuzzing: refused now
        {"x{500}{399}", std::string(4096, 'x')},
        {"x{32767}", std::string(4096, 'x')},
        {"(a|b){0,9000}c", ab + "c"},
        // within the bound: the longest plain count, a counted group, and the worst
        // case of the lazy DFA (every byte a new state of many positions)
        {"x{1000}", std::string(4096, 'x')},
        {"(a|b){0,100}c", ab + "c"},
        {"[ab]*a[ab]{1000}", bits},
        {"(a|b)*a(a|b){140}", bits},
        {"(a|b)*a(a|b){20}", bits},
        {"\\b(a|b){0,100}\\b", bits + " "},
    };}

// Compile, then match the text once with ten slots; each figure is the best of three.
void run_hostile() {
    std::printf("\n%-24s %10s %10s %10s %10s\n", "pattern (4 KiB text)", "ours comp", "ours match", "glibc comp",
                "glibc match");
    const int flags = REG_EXTENDED | REG_NEWLINE;
    for (const hostile_case& c : hostile_cases()) {
        double ours_compile = 1e9;
        double ours_match = 1e9;
        double glibc_compile = 1e9;
        double glibc_match = 1e9;
        int ours_rc = 0;
        int glibc_rc = 0;
        // Best of three, or of one where glibc alone takes seconds.
        double glibc_pass = 0;
        for (int pass = 0; pass < 3 && glibc_pass < 1000; ++pass) {
            ere_regex ours;
            auto start = clock_type::now();
            ours_rc = ours.compile(c.pattern, flags);
            ours_compile = std::min(ours_compile, milliseconds_since(start));
            if (ours_rc == ERE_OK) {
                ere_span m[10];
                start = clock_type::now();
                ours.exec(c.text, 10, m, 0);
                ours_match = std::min(ours_match, milliseconds_since(start));
            }
            regex_t glibc;
            auto glibc_start = clock_type::now();
            start = glibc_start;
            glibc_rc = regcomp(&glibc, c.pattern, flags);
            glibc_compile = std::min(glibc_compile, milliseconds_since(start));
            if (glibc_rc == 0) {
                regmatch_t m[10];
                start = clock_type::now();
                regexec(&glibc, c.text.c_str(), 10, m, 0);
                glibc_match = std::min(glibc_match, milliseconds_since(start));
                regfree(&glibc);
            }
            glibc_pass = milliseconds_since(glibc_start);
        }
        auto figure = [](int rc, double ms) {
            char out[32];
            if (rc != 0) {
                std::snprintf(out, sizeof(out), "refused %d", rc);
            } else {
                std::snprintf(out, sizeof(out), "%.3f ms", ms);
            }
            return std::string(out);
        };
        std::printf("%-24s %10s %10s %10s %10s\n", c.pattern, figure(ours_rc, ours_compile).c_str(),
                    ours_rc == 0 ? figure(0, ours_match).c_str() : "-", figure(glibc_rc, glibc_compile).c_str(),
                    glibc_rc == 0 ? figure(0, glibc_match).c_str() : "-");
    }
}

}  // namespace

int main(int argc, char** argv) {
    size_t lines_wanted = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
    std::string path = argc > 2 ? argv[2] : (std::filesystem::temp_directory_path() / "kvr_bench_regex.log").string();
    write_log(path, lines_wanted);
    std::vector<std::string> lines = read_lines(path);
    std::filesystem::remove(path);
    std::printf("%zu lines\n", lines.size());

    static const char* const patterns[] = {"error", "^.*ERROR.*timeout", "(GET|POST) /api/[a-z]+ [45][0-9][0-9]",
                                           "\\berror\\b"};
    const int flags = REG_EXTENDED | REG_NEWLINE;  // what the agent's case-sensitive matching uses
    int status = 0;
    std::printf("%-40s %-6s %8s %14s %14s %7s\n", "pattern", "slots", "matched", "ours lines/s", "glibc lines/s",
                "ratio");
    for (const char* pattern : patterns) {
        regex_t glibc;
        ere_regex ours;
        if (regcomp(&glibc, pattern, flags) != 0 || ours.compile(pattern, flags) != ERE_OK) {
            std::printf("%s: does not compile\n", pattern);
            return 1;
        }
        for (size_t slots : {size_t{1}, size_t{10}}) {
            size_t ours_matched = 0;
            size_t glibc_matched = 0;
            double ours_rate = best_lines_per_second(
                lines,
                [&](const std::string& line) {
                    ere_span m[10];
                    return ours.exec(line, slots, m, 0) == ERE_OK;
                },
                &ours_matched);
            double glibc_rate = best_lines_per_second(
                lines,
                [&](const std::string& line) {
                    regmatch_t m[10];
                    return regexec(&glibc, line.c_str(), slots, m, 0) == 0;
                },
                &glibc_matched);
            std::printf("%-40s %-6zu %8zu %14.0f %14.0f %7.2f\n", pattern, slots, ours_matched, ours_rate, glibc_rate,
                        ours_rate / glibc_rate);
            if (ours_matched != glibc_matched) {
                std::printf("  engines disagree: glibc matched %zu lines\n", glibc_matched);
                status = 1;
            }
        }
        regfree(&glibc);
    }
    run_hostile();
    return status;
}
