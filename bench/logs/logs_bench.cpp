// Log reading speed: process_log reads a file of one million lines of about 100
// bytes from position 0 with a pattern that matches 1 % of them and a sink that
// counts, against `grep -E -c` on the same file in the same run (Linux). The same
// text in UTF-16LE is read too. Each figure is the best of three passes.
//
// The regex layer uses the project's own engine on both targets. The run also splits
// the work: process_log with an empty pattern (reading, splitting, sink: no
// matching), and the engine alone over the same records.
// A benchmark, not a test: it reports figures and never fails the test command.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kelvor_agent/logfiles/logfiles.h"
#include "kvrregexp/posix_ere.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
extern char** environ;
#endif

namespace {

// The pattern; the third argument replaces it.
const char* bench_pattern = "ERROR.*timeout";

double cpu_seconds() {
#ifdef _WIN32
    FILETIME created, ended, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user);
    auto seconds = [](const FILETIME& t) {
        return static_cast<double>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7;
    };
    return seconds(kernel) + seconds(user);
#else
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
#endif
}

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct figure {
    double wall = 1e30;
    double cpu = 1e30;
    long matched = -1;
    void keep(double w, double c, long m) {
        if (c < cpu) {
            wall = w;
            cpu = c;
        }
        matched = m;
    }
};

// Application-log lines of about 100 bytes; every hundredth one is an ERROR with a
// timeout, others carry "ERROR" or "timeout" alone so that the pattern has work.
std::vector<std::string> make_lines(size_t count) {
    static const char* const levels[] = {"INFO", "INFO", "DEBUG", "WARN", "ERROR"};
    static const char* const texts[] = {"connection to db-1 established in 12ms code=", "cache miss for key session:",
                                        "retrying upstream call after a timeout of 30s", "user logged in from 10.0.0.",
                                        "scheduled job finished with status 0 job=", "request served from cache in 31ms id="};
    std::vector<std::string> lines;
    lines.reserve(count);
    uint64_t state = 0x9e3779b97f4a7c15ull;
    char line[160];
    for (size_t i = 0; i < count; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        unsigned h = static_cast<unsigned>(i / 3600000 % 24), m = static_cast<unsigned>(i / 60000 % 60),
                 s = static_cast<unsigned>(i / 1000 % 60), ms = static_cast<unsigned>(i % 1000);
        if (i % 100 == 42) {
            std::snprintf(line, sizeof(line),
                          "2026-12-22 %02u:%02u:%02u.%03u [ERROR] worker-%02u: upstream request to 10.1.2.3 timeout after "
                          "30s id=%08u",
                          h, m, s, ms, static_cast<unsigned>(state % 16), static_cast<unsigned>(state >> 40));
        } else {
            const char* level = levels[(state >> 8) % 5];
            const char* text = texts[(state >> 16) % 6];
            // An ERROR never says timeout, so exactly 1 % of the lines match.
            if (level[0] == 'E' && text[0] == 'r') text = texts[0];
            std::snprintf(line, sizeof(line), "2026-12-22 %02u:%02u:%02u.%03u [%s] worker-%02u: pid=%05u %s%08u", h, m, s, ms,
                          level, static_cast<unsigned>(state % 16), static_cast<unsigned>((state >> 24) % 100000),
                          text, static_cast<unsigned>(state >> 36));
        }
        lines.emplace_back(line);
    }
    return lines;
}

std::string to_utf16le(const std::string& ascii) {
    std::string out;
    out.reserve(ascii.size() * 2);
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

int count_value(void* context, const log_record&) {
    ++*static_cast<long*>(context);
    return 0;
}

figure time_process_log(const std::string& path, const char* encoding, const char* pattern) {
    figure best;
    for (int pass = 0; pass < 3; ++pass) {
        long count = 0;
        log_reading reading;
        reading.options = log_read_options{encoding, nullptr, pattern, nullptr};
        reading.analyse_budget = INT_MAX;
        reading.send_budget = INT_MAX;
        reading.sink = log_value_sink{&count_value, &count};
        log_position position;
        int incomplete = 0;
        std::string error;
        double w0 = wall_seconds(), c0 = cpu_seconds();
        int rc = process_log(path.c_str(), position, false, &incomplete, reading, &error);
        double w1 = wall_seconds(), c1 = cpu_seconds();
        if (rc != 0) std::printf("process_log failed: %s\n", error.c_str());
        best.keep(w1 - w0, c1 - c0, count);
    }
    return best;
}

template <typename F>
figure time_matching(const std::vector<std::string>& lines, F&& matches) {
    figure best;
    for (int pass = 0; pass < 3; ++pass) {
        long count = 0;
        double w0 = wall_seconds(), c0 = cpu_seconds();
        for (const std::string& line : lines) count += matches(line) ? 1 : 0;
        best.keep(wall_seconds() - w0, cpu_seconds() - c0, count);
    }
    return best;
}

#ifndef _WIN32
// grep's wall and CPU time (user + system of the child).
figure time_grep(const std::string& path) {
    figure best;
    for (int pass = 0; pass < 3; ++pass) {
        std::string out_path = path + ".grep";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const char* argv[] = {"grep", "-E", "-c", bench_pattern, path.c_str(), nullptr};
        pid_t pid;
        double w0 = wall_seconds();
        if (posix_spawnp(&pid, "grep", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            return best;
        }
        int status = 0;
        rusage usage{};
        wait4(pid, &status, 0, &usage);
        double w1 = wall_seconds();
        posix_spawn_file_actions_destroy(&actions);
        long count = -1;
        if (FILE* f = std::fopen(out_path.c_str(), "r")) {
            if (std::fscanf(f, "%ld", &count) != 1) count = -1;
            std::fclose(f);
        }
        std::remove(out_path.c_str());
        double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        best.keep(w1 - w0, cpu, count);
    }
    return best;
}
#endif

void print_row(const char* what, const figure& f, size_t lines, const figure* baseline) {
    std::printf("%-46s %8ld %12.0f %9.3f %9.3f", what, f.matched, static_cast<double>(lines) / f.wall, f.wall, f.cpu);
    if (baseline != nullptr && baseline->cpu > 0 && baseline->cpu < 1e29)
        std::printf(" %9.2f", f.cpu / baseline->cpu);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
    std::filesystem::path dir = argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::temp_directory_path();
    if (argc > 3) bench_pattern = argv[3];
    std::string utf8_path = (dir / "kvr_bench_logs.log").string();
    std::string utf16_path = (dir / "kvr_bench_logs_utf16.log").string();

    std::vector<std::string> lines = make_lines(count);
    size_t bytes = 0;
    {
        std::ofstream utf8(utf8_path, std::ios::binary), utf16(utf16_path, std::ios::binary);
        for (const std::string& line : lines) {
            utf8 << line << '\n';
            utf16 << to_utf16le(line + "\n");
            bytes += line.size() + 1;
        }
    }
    std::printf("%zu lines, %zu bytes (%.1f bytes a line), pattern \"%s\"\n", lines.size(), bytes,
                static_cast<double>(bytes) / static_cast<double>(lines.size()), bench_pattern);
    std::printf("%-46s %8s %12s %9s %9s %9s\n", "", "matched", "lines/s", "wall s", "CPU s", "CPU/grep");

    figure grep;
    const figure* baseline = nullptr;
#ifndef _WIN32
    grep = time_grep(utf8_path);
    if (grep.matched >= 0) {
        print_row("grep -E -c (baseline, UTF-8 file)", grep, lines.size(), nullptr);
        baseline = &grep;
    } else {
        std::printf("grep could not be run: no baseline\n");
    }
#endif
    figure full = time_process_log(utf8_path, "", bench_pattern);
    print_row("process_log", full, lines.size(), baseline);
    figure full16 = time_process_log(utf16_path, "UTF-16", bench_pattern);
    print_row("process_log UTF-16LE", full16, lines.size(), baseline);

    // Where the time goes.
    figure pipeline = time_process_log(utf8_path, "", "");
    print_row("  reading and splitting only (empty pattern)", pipeline, lines.size(), baseline);
    figure pipeline16 = time_process_log(utf16_path, "UTF-16", "");
    print_row("  the same, UTF-16LE with conversion", pipeline16, lines.size(), baseline);
    ere_regex ours;
    // As the log items compile it: no subexpressions wanted.
    if (ours.compile(bench_pattern, ERE_EXTENDED | ERE_NEWLINE | ERE_NOSUB) != ERE_OK) {
        std::printf("our engine refuses the pattern\n");
        return 0;
    }
    figure engine = time_matching(lines, [&](const std::string& line) {
        return ours.exec(line, 0, nullptr, 0) == ERE_OK;
    });
    print_row("  our engine alone on the records", engine, lines.size(), baseline);
    std::filesystem::remove(utf8_path);
    std::filesystem::remove(utf16_path);
    return 0;
}
