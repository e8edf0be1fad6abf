// Our regex engine against RE2 and PCRE2 with JIT in the same run: a table of typical
// monitoring patterns, each matched against every line of a generated log as a log[]
// check does (does the line match?), with the compile time of each engine; then short
// patterns whose program grows with their repetition counts, on 4 KiB of text, against
// RE2 and glibc's regexec (the first match after compiling, and the same text again).
// Not a test: it reports figures (and fails only if the engines disagree on a count).
#include <regex.h>
#include <re2/re2.h>
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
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
std::vector<std::string> make_log(size_t count) {
    static const char* const levels[] = {"INFO", "INFO", "INFO", "DEBUG", "DEBUG", "WARN", "ERROR", "FATAL"};
    static const char* const methods[] = {"GET", "GET", "POST", "PUT", "DELETE"};
    static const char* const paths[] = {"/api/users", "/api/orders", "/static/app.js", "/api/v2/items",
                                        "/health", "/api/login"};
    static const int statuses[] = {200, 200, 200, 201, 304, 400, 404, 500, 503};
    static const char* const messages[] = {
        "connection to db-1 established", "cache miss for key session:", "request timeout ",
        "retrying upstream call", "an error occurred while reading config", "user admin logged in from 10.0.0.",
        "scheduled job finished", "disk usage at 91% on /var id="};
    uint64_t state = 0x2545f4914f6cdd1dull;
    std::vector<std::string> lines;
    lines.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        uint64_t r = next_random(state);
        char head[64];
        std::snprintf(head, sizeof(head), "2026-12-22 %02u:%02u:%02u.%03u [%s] worker-%u: ",
                      static_cast<unsigned>(r % 24), static_cast<unsigned>((r >> 5) % 60),
                      static_cast<unsigned>((r >> 11) % 60), static_cast<unsigned>((r >> 17) % 1000),
                      levels[(r >> 27) % 8], static_cast<unsigned>((r >> 30) % 16));
        std::string line = head;
        if ((r >> 34) % 2 == 0) {
            char req[128];
            std::snprintf(req, sizeof(req), "%s %s %d %ums from 192.0.2.%u", methods[(r >> 35) % 5],
                          paths[(r >> 38) % 6], statuses[(r >> 41) % 9], static_cast<unsigned>((r >> 45) % 900),
                          static_cast<unsigned>((r >> 55) % 250));
            line += req;
        } else {
            int m = static_cast<int>((r >> 35) % 8);
            line += messages[m];
            if (m == 2) line += (r >> 39) % 3 == 0 ? std::to_string((r >> 40) % 5000) + "ms" : "after 30s";
            else line += std::to_string((r >> 40) % 100000);
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

using clock_type = std::chrono::steady_clock;

double nanoseconds_since(clock_type::time_point start) {
    return std::chrono::duration<double, std::nano>(clock_type::now() - start).count();
}

// The three engines behind one shape: compile, then "does this text match?".
struct engine {
    virtual ~engine() = default;
    virtual bool compile(const std::string& pattern, bool icase) = 0;
    virtual bool matches(const std::string& text) = 0;
};

struct ours_engine : engine {
    ere_regex re;
    bool compile(const std::string& pattern, bool icase) override {
        // What the log items compile: extended, one line at a time, no subexpressions.
        return re.compile(pattern, ERE_EXTENDED | ERE_NEWLINE | ERE_NOSUB | (icase ? ERE_ICASE : 0)) == ERE_OK;
    }
    bool matches(const std::string& text) override { return re.exec(text, 0, nullptr, 0) == ERE_OK; }
};

struct re2_engine : engine {
    std::unique_ptr<RE2> re;
    bool compile(const std::string& pattern, bool icase) override {
        RE2::Options options;
        options.set_posix_syntax(true);
        options.set_longest_match(true);
        options.set_perl_classes(true);
        options.set_word_boundary(true);
        options.set_log_errors(false);
        options.set_case_sensitive(!icase);
        re = std::make_unique<RE2>(pattern, options);
        return re->ok();
    }
    bool matches(const std::string& text) override {
        return re->Match(text, 0, text.size(), RE2::UNANCHORED, nullptr, 0);
    }
};

struct pcre2_engine : engine {
    pcre2_code* code = nullptr;
    pcre2_match_data* data = nullptr;
    ~pcre2_engine() override { release(); }
    void release() {
        if (data != nullptr) pcre2_match_data_free(data);
        if (code != nullptr) pcre2_code_free(code);
        data = nullptr;
        code = nullptr;
    }
    bool compile(const std::string& pattern, bool icase) override {
        release();
        int error = 0;
        PCRE2_SIZE offset = 0;
        code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), pattern.size(),
                             PCRE2_MULTILINE | (icase ? PCRE2_CASELESS : 0), &error, &offset, nullptr);
        if (code == nullptr || pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) != 0) return false;
        data = pcre2_match_data_create_from_pattern(code, nullptr);
        return true;
    }
    bool matches(const std::string& text) override {
        return pcre2_jit_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data, nullptr) >=
               0;
    }
};

struct timing {
    double compile_us = 0;
    double match_ns = 0;  // per text
    size_t matched = 0;
    bool ok = false;
};

// Compile time: the best of three rounds of 200 compiles. Match time: the best of
// three passes over all texts, per text.
timing time_engine(engine& e, const std::string& pattern, bool icase, const std::vector<std::string>& texts) {
    timing t;
    t.compile_us = 1e30;
    for (int round = 0; round < 3; ++round) {
        auto start = clock_type::now();
        for (int i = 0; i < 200; ++i) {
            if (!e.compile(pattern, icase)) return t;
        }
        t.compile_us = std::min(t.compile_us, nanoseconds_since(start) / 200 / 1000);
    }
    t.ok = true;
    t.match_ns = 1e30;
    for (int pass = 0; pass < 3; ++pass) {
        size_t count = 0;
        auto start = clock_type::now();
        for (const std::string& text : texts) count += e.matches(text) ? 1 : 0;
        t.match_ns = std::min(t.match_ns, nanoseconds_since(start) / static_cast<double>(texts.size()));
        t.matched = count;
    }
    return t;
}

struct bench_case {
    const char* what;
    std::string pattern;
    bool icase;
    bool on_blocks;  // 4 KiB texts rather than log lines
};

std::vector<bench_case> table() {
    return {
        {"literal", "error", false, false},
        {"literal, two words", "connection refused", false, false},
        {"literal, no case", "error", true, false},
        {"anchored", "^2026-12-22 0[0-3]:", false, false},
        {"anchored, dot-star", "^.*ERROR.*timeout", false, false},
        {"regex-heavy", "^.*(ERROR|FATAL).*timeout [0-9]+ms$", false, false},
        {"alternation", "ERROR|FATAL|CRITICAL", false, false},
        {"alternation, classes", "(GET|POST) /api/[a-z]+ [45][0-9][0-9]", false, false},
        {"word", "\\berror\\b", false, false},
        {"word, no case", "\\b(error|fatal)\\b", true, false},
        {"classes", "[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+", false, false},
        {"bounded classes", "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}", false, false},
        {"disk over 90 %", "usage at (9[0-9]|100)%", false, false},
        {"optional literal", "user (admin )?logged", false, false},
        {"x{1000}, 4 KiB", "x{1000}", false, true},
        {"[ab]*a[ab]{1000}, 4 KiB", "[ab]*a[ab]{1000}", false, true},
    };
}

// 4 KiB texts for the bounded repeats: runs of x with one break, random a/b.
std::vector<std::string> blocks(const std::string& pattern) {
    std::vector<std::string> out;
    uint64_t state = 0x9e3779b97f4a7c15ull;
    for (int k = 0; k < 64; ++k) {
        std::string text;
        if (pattern[0] == 'x') {
            text.assign(4096, 'x');
            text[next_random(state) % 4096] = 'y';
        } else {
            while (text.size() < 4096) text.push_back(next_random(state) & 1 ? 'a' : 'b');
        }
        out.push_back(std::move(text));
    }
    return out;
}

int run_table(const std::vector<std::string>& lines) {
    std::printf("%-26s %8s | %9s %9s %9s %6s | %8s %8s %8s\n", "pattern", "matched", "ours ns", "RE2 ns",
                "PCRE2 ns", "ours/RE2", "ours us", "RE2 us", "PCRE2 us");
    std::printf("%-26s %8s | %29s %6s | %26s\n", "", "", "match time per text", "", "compile time");
    int status = 0;
    for (const bench_case& c : table()) {
        std::vector<std::string> block_texts;
        if (c.on_blocks) block_texts = blocks(c.pattern);
        const std::vector<std::string>& texts = c.on_blocks ? block_texts : lines;
        ours_engine ours;
        re2_engine re2;
        pcre2_engine pcre2;
        timing o = time_engine(ours, c.pattern, c.icase, texts);
        timing r = time_engine(re2, c.pattern, c.icase, texts);
        timing p = time_engine(pcre2, c.pattern, c.icase, texts);
        auto ns = [](const timing& t) { return t.ok ? t.match_ns : -1.0; };
        auto us = [](const timing& t) { return t.ok ? t.compile_us : -1.0; };
        std::printf("%-26s %8zu | %9.1f %9.1f %9.1f %6.2f | %8.2f %8.2f %8.2f\n", c.what, o.matched, ns(o), ns(r),
                    ns(p), o.ok && r.ok ? o.match_ns / r.match_ns : 0.0, us(o), us(r), us(p));
        if (!o.ok) {
            std::printf("  ours refuses /%s/\n", c.pattern.c_str());
            status = 1;
        }
        for (const auto& [name, other] : {std::pair{"RE2", &r}, std::pair{"PCRE2", &p}}) {
            if (other->ok && o.ok && other->matched != o.matched) {
                std::printf("  /%s/: %s matched %zu texts\n", c.pattern.c_str(), name, other->matched);
                status = 1;
            }
        }
    }
    return status;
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
        {"[xy]{1000}", std::string(4096, 'x')},
        {"(a|b){0,100}c", ab + "c"},
        {"[ab]*a[ab]{1000}", bits},
        {"(a|b)*a(a|b){140}", bits},
        {"(a|b)*a(a|b){20}", bits},
        {"\\b(a|b){0,100}\\b", bits + " "},
    };
}

// Compile, match the text once with ten slots, match it again: the best of three
// (of one where glibc alone takes over a second).
void run_hostile() {
    std::printf("\n%-22s | %9s %9s %9s | %9s %9s %9s | %9s %9s %9s\n", "pattern (4 KiB text)", "ours comp",
                "1st match", "again", "RE2 comp", "1st match", "again", "glibc comp", "1st match", "again");
    const int flags = REG_EXTENDED | REG_NEWLINE;
    auto figure = [](int rc, double ms) {
        char out[32];
        if (rc != 0) {
            std::snprintf(out, sizeof(out), "refused %d", rc);
        } else {
            std::snprintf(out, sizeof(out), "%.3f ms", ms);
        }
        return std::string(out);
    };
    for (const hostile_case& c : hostile_cases()) {
        double best[9];
        std::fill(best, best + 9, 1e30);
        int ours_rc = 0;
        int re2_rc = 0;
        int glibc_rc = 0;
        double glibc_pass = 0;
        for (int pass = 0; pass < 3 && glibc_pass < 1000; ++pass) {
            auto keep = [&best](int i, clock_type::time_point start) {
                best[i] = std::min(best[i], nanoseconds_since(start) / 1e6);
            };
            {
                ere_regex ours;
                auto start = clock_type::now();
                ours_rc = ours.compile(c.pattern, flags);
                keep(0, start);
                if (ours_rc == ERE_OK) {
                    ere_span m[10];
                    for (int i = 1; i <= 2; ++i) {
                        start = clock_type::now();
                        ours.exec(c.text, 10, m, 0);
                        keep(i, start);
                    }
                }
            }
            {
                RE2::Options options;
                options.set_posix_syntax(true);
                options.set_longest_match(true);
                options.set_word_boundary(true);
                options.set_log_errors(false);
                auto start = clock_type::now();
                RE2 re(c.pattern, options);
                keep(3, start);
                re2_rc = re.ok() ? 0 : static_cast<int>(re.error_code());
                if (re2_rc == 0) {
                    re2::StringPiece m[10];
                    int groups = std::min(9, re.NumberOfCapturingGroups()) + 1;
                    for (int i = 4; i <= 5; ++i) {
                        start = clock_type::now();
                        re.Match(c.text, 0, c.text.size(), RE2::UNANCHORED, m, groups);
                        keep(i, start);
                    }
                }
            }
            regex_t glibc;
            auto glibc_start = clock_type::now();
            glibc_rc = regcomp(&glibc, c.pattern, flags);
            keep(6, glibc_start);
            if (glibc_rc == 0) {
                regmatch_t m[10];
                for (int i = 7; i <= 8; ++i) {
                    auto start = clock_type::now();
                    regexec(&glibc, c.text.c_str(), 10, m, 0);
                    keep(i, start);
                }
                regfree(&glibc);
            }
            glibc_pass = nanoseconds_since(glibc_start) / 1e6;
        }
        int rcs[3] = {ours_rc, re2_rc, glibc_rc};
        std::printf("%-22s", c.pattern);
        for (int e = 0; e < 3; ++e) {
            std::printf(" | %9s %9s %9s", figure(rcs[e], best[3 * e]).c_str(),
                        rcs[e] == 0 ? figure(0, best[3 * e + 1]).c_str() : "-",
                        rcs[e] == 0 ? figure(0, best[3 * e + 2]).c_str() : "-");
        }
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    size_t lines_wanted = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
    std::vector<std::string> lines = make_log(lines_wanted);
    std::printf("%zu log lines; match time per line (or per 4 KiB text), best of three passes\n", lines.size());
    int status = run_table(lines);
    run_hostile();
    return status;
}
