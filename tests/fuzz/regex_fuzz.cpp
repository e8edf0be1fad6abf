// The project's POSIX extended regular expression engine against glibc's
// regcomp/regexec: where both accept a pattern they must agree on whether the
// text matches and where the first match lies. The engine's own answers with no
// slot, one and ten must agree too. Input: one byte of flags, the
// pattern, a NUL byte, the text.
//
// The engine is known to be slow on large counted repeats, glibc's regcomp on
// stacked "+"; inputs beyond a small budget are skipped (the comparison alone
// for the second) so the run spends its time on other faults.
#include <regex.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "kvrregexp/posix_ere.h"

namespace {

constexpr size_t max_pattern = 256;
constexpr size_t max_text = 1024;
constexpr uint64_t max_repeat_product = 4096;  // all the counts of {m,n} multiplied

// A cheap upper estimate of how much a pattern expands: the product of the
// largest count of each bound {m,n}, and with `for_glibc` a factor of four
// for each "+": glibc's regcomp grows about that much with each "+" stacked
// on an operand that can be empty ("a*+++++?++++++" takes it seconds).
bool within_budget(const std::string& pattern, bool for_glibc) {
    uint64_t product = 1;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '+' && for_glibc) product *= 4;
        // A repeat stacked on a repeat ("a?{,}?{,26}" takes glibc minutes,
        // "$$$()?{223}$$$" more than 2 GB).
        if (for_glibc && i > 0 && std::strchr("*+?{", pattern[i]) != nullptr &&
            std::strchr("*+?}", pattern[i - 1]) != nullptr)
            product *= 32;
        if (pattern[i] == '{') {
            uint64_t largest = 0, value = 0;
            for (size_t j = i + 1; j < pattern.size() && j < i + 16; ++j) {
                const char c = pattern[j];
                if (c >= '0' && c <= '9') {
                    value = value * 10 + static_cast<uint64_t>(c - '0');
                    if (value > largest) largest = value;
                } else if (c == ',') {
                    value = 0;
                } else {
                    break;
                }
            }
            product *= largest + 1;
        }
        if (product > max_repeat_product) return false;
    }
    return true;
}

// Patterns where glibc departs from POSIX, which the engine follows:
// - under REG_ICASE glibc compares a lower-case letter escaped for no reason
//   ("\\a") as it stands with text it has put in upper case, so it never matches;
// - without REG_NEWLINE glibc lets "^" match after a line feed of the pattern
//   ("\n^" matches "x\nab"), and "$" before one;
// - in a pattern with an empty alternative glibc may pass over an anchor or
//   a word assertion: "(|$x)+y" matches ",xxxxy" from 1, "(|\\Bx)+y" too;
// - an anchor inside a repeated group may hold again in glibc where it cannot:
//   "(^x)+" matches all of "xxxxx".
// Whether an anchor ("^", "$") stands inside a group that a repetition follows;
// bracket expressions and escaped bytes are passed over.
bool anchor_in_repeated_group(const std::string& pattern) {
    std::vector<bool> anchored;  // per open group: holds an anchor
    for (size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\') {
            ++i;
        } else if (c == '[') {
            // "[]...]" and "[^]...]" hold a "]" of their own.
            size_t j = i + 1;
            if (j < pattern.size() && pattern[j] == '^') ++j;
            if (j < pattern.size() && pattern[j] == ']') ++j;
            while (j < pattern.size() && pattern[j] != ']') ++j;
            i = j;
        } else if (c == '(') {
            anchored.push_back(false);
        } else if (c == ')' && !anchored.empty()) {
            const bool inner = anchored.back();
            anchored.pop_back();
            if (inner && i + 1 < pattern.size() && std::strchr("*+?{", pattern[i + 1]) != nullptr) return true;
            if (inner && !anchored.empty()) anchored.back() = true;
        } else if ((c == '^' || c == '$') && !anchored.empty()) {
            anchored.back() = true;
        }
    }
    return false;
}

bool glibc_departs(const std::string& pattern, int cflags) {
    if (pattern.empty()) return false;
    if (anchor_in_repeated_group(pattern)) return true;
    const bool empty_alternative = pattern.front() == '|' || pattern.back() == '|' ||
                                   pattern.find("||") != std::string::npos ||
                                   pattern.find("(|") != std::string::npos || pattern.find("|)") != std::string::npos ||
                                   pattern.find("()") != std::string::npos;
    if (empty_alternative && pattern.find_first_of("^$") != std::string::npos) return true;
    if (empty_alternative)
        for (size_t i = 0; i + 1 < pattern.size(); ++i)
            if (pattern[i] == '\\' && std::strchr("bB<>`'", pattern[i + 1]) != nullptr) return true;
    if ((cflags & REG_ICASE) != 0)
        for (size_t i = 0; i + 1 < pattern.size(); ++i) {
            if (pattern[i] != '\\') continue;
            const char c = pattern[i + 1];
            if (c >= 'a' && c <= 'z' && c != 'w' && c != 's' && c != 'b') return true;
            ++i;
        }
    return (cflags & REG_NEWLINE) == 0 && pattern.find('\n') != std::string::npos;
}

struct glibc_regex {
    regex_t re;
    int rc;
    glibc_regex(const char* pattern, int cflags) : rc(regcomp(&re, pattern, cflags)) {}
    ~glibc_regex() {
        if (rc == 0) regfree(&re);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    const int cflags = REG_EXTENDED | ((flags & 1) ? REG_ICASE : 0) | ((flags & 2) ? REG_NEWLINE : 0) |
                       ((flags & 4) ? REG_NOSUB : 0);
    const int eflags = ((flags & 8) ? REG_NOTBOL : 0) | ((flags & 16) ? REG_NOTEOL : 0);
    const char* rest = reinterpret_cast<const char*>(data + 1);
    const size_t rest_size = size - 1;
    const size_t pattern_size = strnlen(rest, rest_size);
    const std::string pattern(rest, pattern_size);
    std::string text;
    if (pattern_size < rest_size) {
        const char* t = rest + pattern_size + 1;
        text.assign(t, strnlen(t, rest_size - pattern_size - 1));
    }
    if (pattern.size() > max_pattern || text.size() > max_text || !within_budget(pattern, false)) return 0;

    static_assert(ERE_EXTENDED == REG_EXTENDED && ERE_ICASE == REG_ICASE && ERE_NEWLINE == REG_NEWLINE &&
                      ERE_NOSUB == REG_NOSUB && ERE_NOTBOL == REG_NOTBOL && ERE_NOTEOL == REG_NOTEOL,
                  "one set of flags serves both engines");
    ere_regex ours;
    const int ours_rc = ours.compile(pattern, cflags);
    FUZZ_CHECK(ours_rc == ERE_OK || ours.compiled() == false, "a failed compile left a program");
    FUZZ_CHECK(ours_rc >= ERE_OK && ours_rc <= ERE_ERPAREN && ere_error_text(ours_rc) != nullptr, "code %d", ours_rc);
    if (ours_rc != ERE_OK) return 0;

    ere_span ours_match[1];
    const int ours_exec = ours.exec(text, 1, ours_match, eflags);
    FUZZ_CHECK(ours_exec == ERE_OK || ours_exec == ERE_NOMATCH, "exec result %d", ours_exec);
    if (ours_exec == ERE_OK && (cflags & REG_NOSUB) == 0) {
        FUZZ_CHECK(ours_match[0].start >= 0 && ours_match[0].start <= ours_match[0].end &&
                       ours_match[0].end <= static_cast<ptrdiff_t>(text.size()),
                   "match (%td,%td) outside the text", ours_match[0].start, ours_match[0].end);
    }

    // The engine answers "is there a match?" (no slots), "where?" (one slot) and
    // "where are the groups?" by different roads: they must agree.
    const int ours_whether = ours.exec(text, 0, nullptr, eflags);
    FUZZ_CHECK(ours_whether == ours_exec, "/%s/ flags %d on [%s]: %s with no slots, %s with one", pattern.c_str(),
               flags, text.c_str(), ours_whether == ERE_OK ? "a match" : "no match",
               ours_exec == ERE_OK ? "a match" : "no match");
    if (ours_exec == ERE_OK && (cflags & REG_NOSUB) == 0) {
        ere_span groups[10];
        FUZZ_CHECK(ours.exec(text, 10, groups, eflags) == ERE_OK, "/%s/ on [%s]: no match with ten slots",
                   pattern.c_str(), text.c_str());
        FUZZ_CHECK(groups[0].start == ours_match[0].start && groups[0].end == ours_match[0].end,
                   "/%s/ flags %d on [%s]: (%td,%td) with ten slots, (%td,%td) with one", pattern.c_str(), flags,
                   text.c_str(), groups[0].start, groups[0].end, ours_match[0].start, ours_match[0].end);
        for (size_t g = 1; g < 10; ++g) {
            FUZZ_CHECK(groups[g].start == -1 || (groups[0].start <= groups[g].start &&
                                                 groups[g].start <= groups[g].end && groups[g].end <= groups[0].end),
                       "/%s/ on [%s]: group %zu (%td,%td) outside the match", pattern.c_str(), text.c_str(), g,
                       groups[g].start, groups[g].end);
        }
    }

    if (!within_budget(pattern, true) || glibc_departs(pattern, cflags)) return 0;
    glibc_regex reference(pattern.c_str(), cflags);
    if (reference.rc != 0) return 0;
    regmatch_t glibc_match[1];
    const int glibc_exec = regexec(&reference.re, text.c_str(), 1, glibc_match, eflags);
    FUZZ_CHECK((glibc_exec == 0) == (ours_exec == ERE_OK), "/%s/ flags %d on [%s]: glibc %s, ours %s",
               pattern.c_str(), flags, text.c_str(), glibc_exec == 0 ? "matches" : "does not match",
               ours_exec == ERE_OK ? "matches" : "does not match");
    if (glibc_exec != 0 || (cflags & REG_NOSUB) != 0) return 0;
    FUZZ_CHECK(glibc_match[0].rm_so == ours_match[0].start && glibc_match[0].rm_eo == ours_match[0].end,
               "/%s/ flags %d on [%s]: glibc (%d,%d), ours (%td,%td)", pattern.c_str(), flags, text.c_str(),
               static_cast<int>(glibc_match[0].rm_so), static_cast<int>(glibc_match[0].rm_eo), ours_match[0].start,
               ours_match[0].end);
    return 0;
}
