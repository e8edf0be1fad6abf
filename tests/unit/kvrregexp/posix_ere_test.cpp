// The regular-expression engine and the seam in front of it, over one table of cases:
// every row runs through our engine directly, and through kvr_regcomp/kvr_regexec,
// which the items use on every target. Rows that glibc answers otherwise are marked.
#include "kvrregexp/posix_ere.h"
#include "kvrregexp/regex_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

struct ere_case {
    const char* pattern;
    const char* flags;  // i = ICASE, n = NEWLINE, s = NOSUB; B = NOTBOL, E = NOTEOL
    std::string text;
    // "(start,end)" for the match and each group, "no match", or "error N"
    const char* expected;
    bool glibc_differs = false;  // glibc answers this one otherwise (wrongly, or with back-references)
};

bool has(const char* flags, char f) { return std::string(flags).find(f) != std::string::npos; }

std::string spans(const std::vector<std::pair<long, long>>& s) {
    std::string out;
    for (auto& p : s) out += "(" + std::to_string(p.first) + "," + std::to_string(p.second) + ")";
    return out;
}

std::string run_engine(const ere_case& c) {
    int cflags = ERE_EXTENDED | (has(c.flags, 'i') ? ERE_ICASE : 0) | (has(c.flags, 'n') ? ERE_NEWLINE : 0) |
                 (has(c.flags, 's') ? ERE_NOSUB : 0);
    int eflags = (has(c.flags, 'B') ? ERE_NOTBOL : 0) | (has(c.flags, 'E') ? ERE_NOTEOL : 0);
    ere_regex re;
    int rc = re.compile(c.pattern, cflags);
    if (rc != ERE_OK) return "error " + std::to_string(rc);
    size_t slots = std::min<size_t>(re.subexpression_count() + 1, 10);
    ere_span m[10];
    for (auto& s : m) s = ere_span{-7, -7};
    rc = re.exec(c.text, slots, m, eflags);
    if (rc == ERE_NOMATCH) return "no match";
    std::vector<std::pair<long, long>> out;
    for (size_t i = 0; i < slots; ++i) out.emplace_back(m[i].start, m[i].end);
    return spans(out);
}

std::string run_seam(const ere_case& c) {
    int cflags = REG_EXTENDED | (has(c.flags, 'i') ? REG_ICASE : 0) | (has(c.flags, 'n') ? REG_NEWLINE : 0) |
                 (has(c.flags, 's') ? REG_NOSUB : 0);
    int eflags = (has(c.flags, 'B') ? REG_NOTBOL : 0) | (has(c.flags, 'E') ? REG_NOTEOL : 0);
    kvr_regex_t re;
    int rc = kvr_regcomp(&re, c.pattern, cflags);
    if (rc != 0) return "error " + std::to_string(rc);
    size_t slots = std::min<size_t>(re.re_nsub + 1, 10);
    kvr_regmatch_t m[10];
    for (auto& s : m) s = kvr_regmatch_t{-7, -7};
    rc = kvr_regexec(&re, c.text.c_str(), slots, m, eflags);
    if (rc == REG_NOMATCH) return "no match";
    std::vector<std::pair<long, long>> out;
    for (size_t i = 0; i < slots; ++i) out.emplace_back(m[i].rm_so, m[i].rm_eo);
    return spans(out);
}

std::string many(char c, size_t n) { return std::string(n, c); }

std::string nested_groups(int depth) { return std::string(depth, '(') + "a" + std::string(depth, ')'); }

const std::vector<ere_case>& cases() {
    static const std::string long_a = many('a', 200000);
    static const std::string long_x = many('x', 50000);
    static const std::string big_record = many('.', 256 * 1024) + "ERROR timeout";
    static const std::string deep_ok = nested_groups(200);
    static const std::string broken_x = many('x', 999) + "y" + many('x', 1000);
    static const std::string deep_too = nested_groups(300);
    // Few groups deep, but forty repetitions stacked on each: a tree too deep to compile.
    static const std::string stacked = [] {
        std::string p(200, '(');
        p += "a";
        for (int i = 0; i < 200; ++i) p += ")" + std::string(40, '*');
        return p;
    }();
    static const std::vector<ere_case> table = {
        // literals, "." and the line feed
        {"abc", "", "xabcx", "(1,4)"},
        {"abc", "", "ab", "no match"},
        {"a.c", "", "abc", "(0,3)"},
        {"a.c", "", "a\nc", "(0,3)"},
        {"a.c", "n", "a\nc", "no match"},
        {"", "", "abc", "(0,0)"},
        {"\xc3\xa9+", "", "caf\xc3\xa9\xc3\xa9", "(3,5)"},
        {".", "", "\xc3\xa9", "(0,1)"},
        // bracket expressions
        {"[abc]+", "", "xxbca", "(2,5)"},
        {"[^abc]+", "", "abxyc", "(2,4)"},
        {"[a-c]+", "", "zcabd", "(1,4)"},
        {"[]a]+", "", "x]a]", "(1,4)"},
        {"[^]a]+", "", "]abc", "(2,4)"},
        {"[a-]+", "", "x-a-", "(1,4)"},
        {"[--z]+", "", "+-az", "(1,4)"},
        {"[[:digit:]]+", "", "ab123c", "(2,5)"},
        {"[[:alpha:][:digit:]]+", "", "-a1b2-", "(1,5)"},
        {"[[:space:]]+", "", "a \t\nb", "(1,4)"},
        {"[[:blank:]]+", "", "a \t\nb", "(1,3)"},
        {"[[:punct:]]+", "", "ab!?.c", "(2,5)"},
        {"[[:xdigit:]]+", "", "0x1Fg", "(0,1)"},
        {"[[:upper:]]+", "", "abCDe", "(2,4)"},
        {"[[:upper:]]+", "i", "abCDe", "(0,5)"},
        {"[^[:alpha:]]", "", "ab3", "(2,3)"},
        {"[[.-.]]", "", "a-", "(1,2)"},
        {"[[.-.]-z]+", "", "-az", "(0,3)"},
        {"[[=e=]]", "", "he", "(1,2)"},
        {"[\\]]", "", "\\]", "(0,2)"},
        {"[^a]", "", "\n", "(0,1)"},
        {"[^a]", "n", "\n", "no match"},
        {"[^a]", "n", "a\nb", "(2,3)"},
        // alternation, groups and the longest match
        {"cat|dog", "", "hotdog", "(3,6)"},
        {"a|ab|abc", "", "abcd", "(0,3)"},
        {"(a)(b)(c)", "", "abc", "(0,3)(0,1)(1,2)(2,3)"},
        {"((a)b)c", "", "abc", "(0,3)(0,2)(0,1)"},
        {"(a)|b", "", "b", "(0,1)(-1,-1)"},
        {"a(b)?c", "", "ac", "(0,2)(-1,-1)"},
        {"a(b)?c", "", "abc", "(0,3)(1,2)"},
        {"(a|ab)(c|bcd)(d*)", "", "abcd", "(0,4)(0,1)(1,4)(4,4)"},
        {"(wee|week)(knights|night)", "", "weeknights", "(0,10)(0,3)(3,10)"},
        {"abcd|c", "", "xxcabcd", "(2,3)"},
        {"x*", "", "yxx", "(0,0)"},
        {"()", "", "a", "(0,0)(0,0)"},
        {"a||b", "", "b", "(0,1)"},
        {"a||b", "", "c", "(0,0)"},
        {"a)", "", "a)b", "(0,2)"},
        // repetitions
        {"a*", "", "aaa", "(0,3)"},
        {"a+", "", "baa", "(1,3)"},
        {"ab?c", "", "ac", "(0,2)"},
        {"a{3}", "", "aaaa", "(0,3)"},
        {"a{2,}", "", "aaaaa", "(0,5)"},
        {"a{2,3}", "", "aaaaa", "(0,3)"},
        {"a{,2}b", "", "aaab", "(1,4)"},
        {"a{0}b", "", "ab", "(1,2)"},
        {"(a){0}b", "", "ab", "(1,2)(-1,-1)"},
        {"a**", "", "aa", "(0,2)"},
        {"a{1}{2}", "", "aaa", "(0,2)"},
        {"(ab){2}", "", "abababab", "(0,4)(2,4)"},
        {"(a|b)*", "", "abab", "(0,4)(3,4)"},
        {"(a|ab)*", "", "abab", "(0,4)(2,4)"},
        {"(a*)*", "", "b", "(0,0)(0,0)"},
        {"(a*)*", "", "aa", "(0,2)(0,2)"},
        {"(a*)+", "", "b", "(0,0)(0,0)"},
        {"(a?)*", "", "aa", "(0,2)(1,2)"},
        {"(a|)*", "", "aa", "(0,2)(1,2)"},
        {"(a|(b))*", "", "ba", "(0,2)(1,2)(0,1)"},
        {"(a*)(ab)*(b*)", "", "aabb", "(0,4)(0,2)(-1,-1)(2,4)"},
        {"x(a|ab)*y", "", "xababy", "(0,6)(3,5)"},
        {"(a?){2}", "", "a", "(0,1)(1,1)"},
        {"a{1000}", "", many('a', 1001), "(0,1000)"},
        // anchors, REG_NEWLINE, REG_NOTBOL, REG_NOTEOL
        {"^abc", "", "abc", "(0,3)"},
        {"^abc", "", "xabc", "no match"},
        {"abc$", "", "xabc", "(1,4)"},
        {"^$", "", "", "(0,0)"},
        {"^b", "", "a\nb", "no match"},
        {"^b", "n", "a\nb", "(2,3)"},
        {"a$", "", "a\nb", "no match"},
        {"a$", "n", "a\nb", "(0,1)"},
        {"^$", "n", "a\n\nb", "(2,2)"},
        {"a$\n^b", "n", "a\nb", "(0,3)"},
        {"a$|^b", "", "b\na", "(0,1)"},
        {"^a", "B", "a", "no match"},
        {"^a", "nB", "b\na", "(2,3)"},
        {"a$", "E", "a", "no match"},
        {"a$", "nE", "a\nb", "(0,1)"},
        {"x^", "", "x", "no match"},
        // the same with groups, where the Pike VM places them
        {"(^|x)(b)", "n", "a\nb", "(2,3)(2,2)(2,3)"},
        {"(a)($|x)", "n", "a\nb", "(0,1)(0,1)(1,1)"},
        {"(^|x)(b)", "", "a\nb", "no match"},
        {"(a)($|y)", "E", "a", "no match"},
        {"(^|y)(a)", "B", "a", "no match"},
        // glibc answers these wrongly: an anchor inside a repeated group, or an anchor
        // in the middle of a pattern without REG_NEWLINE
        {"(^a)+", "", "aab", "(0,1)(0,1)", true},
        {"(^a|b$)+", "", "aab", "(0,1)(0,1)", true},
        {"...^", "", "abc\nd", "no match", true},
        {"$.", "", "a\nb", "no match", true},
        {"$..?", "", "a-\nxb", "no match", true},
        {"(^)*b", "", "b", "(0,1)(0,0)"},
        // escapes
        {"a\\.b", "", "a.b", "(0,3)"},
        {"a\\.b", "", "axb", "no match"},
        {"\\(x\\)", "", "(x)", "(0,3)"},
        {"\\*\\+\\?\\{\\|", "", "*+?{|", "(0,5)"},
        {"\\\\", "", "a\\b", "(1,2)"},
        {"\\^\\$", "", "^$", "(0,2)"},
        {"\\w+", "", "-ab_1-", "(1,5)"},
        {"\\W\\s\\S", "", "a. b", "(1,4)"},
        {"\\W", "n", "\n", "(0,1)"},
        // word anchors: a word byte is an ASCII letter, digit or '_'; the text's edges
        // are not, whatever REG_NOTBOL and REG_NOTEOL say
        {"\\berror\\b", "", "an error: x", "(3,8)"},
        {"\\berror\\b", "", "errors error_ terror", "no match"},
        {"\\berror\\b", "i", "ERROR_1 Error", "(8,13)"},
        {"\\<ab", "", "\xe9" "ab", "(1,3)"},
        {"ab\\>", "", "ab_ ab", "(4,6)"},
        {"\\Bb", "", "ab", "(1,2)"},
        {"\\B", "", "", "(0,0)"},
        {"\\b", "", "", "no match"},
        {"\\b", "", "--", "no match"},
        {"\\bab", "B", "ab", "(0,2)"},
        {"ab\\B", "E", "ab", "no match"},
        {"^\\<b", "n", "a\nb", "(2,3)"},
        {"(\\<[a-z]+)(\\>.*)", "", "-- word x", "(3,9)(3,7)(7,9)"},
        {"(a\\b|ab)c", "", "abc", "(0,3)(0,2)"},
        {"\\<x+\\>", "", long_x, "(0,50000)"},
        {"\\b*", "", "", "error 13"},
        // glibc finds matches that do not exist when a word anchor is repeated
        {"(\\b_)+a", "", "__a", "no match", true},
        {"(\\b[_-])+a", "", "__-a", "(2,4)(2,3)", true},
        {"(\\>\\w|[^b]+)+.*", "", "aaacbb", "(0,6)(0,4)", true},
        {"(\\b-)+a", "", "_-a", "(1,3)(1,2)"},
        // case
        {"hello", "i", "say HeLLo", "(4,9)"},
        {"hello", "", "say HeLLo", "no match"},
        {"[a-c]+", "i", "xABCd", "(1,4)"},
        {"[^a]", "i", "A", "no match"},
        // A bracket is read in upper case: its ranges span the upper-case end points.
        {"[a-}]+", "i", "-A]b{", "(1,5)"},
        {"[Z-z]+", "i", "azZ", "(1,3)"},
        {"[_-a]", "i", "_", "error 11"},
        {"[[.a.]-c]+", "i", "xAbC", "(1,4)"},
        {"[[:lower:]]+", "i", "aBc", "(0,3)"},
        {"[^[:upper:]]+", "i", "aB1", "(2,3)"},
        {"[[=a=]]+", "i", "aA", "(0,2)"},
        // a literal that every match holds is looked for first: one inside an
        // alternation, under "?" or "*", or across an anchor is not required
        {"user (admin )?logged", "", "user logged in", "(0,11)(-1,-1)"},
        {"user (admin )?logged", "", "user admin logged", "(0,17)(5,11)"},
        {"(error|warn)ing", "", "a warning", "(2,9)(2,6)"},
        {"(ERROR|ERRNO) x", "i", "errno x", "(0,7)(0,5)"},
        {"a(bc)*d", "", "xad", "(1,3)(-1,-1)"},
        {"x(ab)+y", "", "xababy", "(0,6)(3,5)"},
        {"x(ab)+y", "", "xay", "no match"},
        {"timeout [0-9]+ms$", "", "request timeout 30ms", "(8,20)"},
        {"timeout [0-9]+ms$", "", "request timeout 30s", "no match"},
        {"^.*(ERROR|FATAL).*timeout [0-9]+ms$", "n", "x\n[FATAL] timeout 5ms\ny", "(2,21)(3,8)"},
        {"a$b", "", "a$b", "no match"},
        {"a\\$b", "", "xa$b", "(1,4)"},
        {"disk 9[0-9]%", "i", "DISK 95%", "(0,8)"},
        {"\\b(error|fatal)\\b", "i", "a FATAL: x", "(2,7)(2,7)"},
        {"\\berror\\b", "", "errors, error.", "(8,13)"},
        // every match starts with the literal: the search goes on from its first one
        {"ab+c", "", "abxabbc", "(3,7)"},
        {"foo\\b", "", "xfoo1 foo", "(6,9)"},
        {"x\\Bfoo", "", "ax foo xfoo", "(7,11)"},
        {"a\n^b", "n", "xa\nb", "(1,4)"},
        // a pattern that is one literal: its first occurrence, in either case under
        // REG_ICASE, and the groups inside it
        {"ab", "", "xabab", "(1,3)"},
        {"Error", "i", "an ERROR", "(3,8)"},
        {"ERROR", "i", "an eRrOr", "(3,8)"},
        {"e[R]ror", "i", "xERRor", "(1,6)"},
        {"ERROR", "", "an error", "no match"},
        {"(err)(or)", "", "an error", "(3,8)(3,6)(6,8)"},
        {"x{1000}", "", broken_x, "(1000,2000)"},
        {"x{1000}", "", many('x', 999), "no match"},
        {"()", "", "ab", "(0,0)(0,0)"},
        // a pattern that starts with "^" can only match at a line start (and "^b"
        // above)
        {"^a", "nB", "a\na", "(2,3)"},
        {"^a", "B", "a\na", "no match"},
        {"^a", "", "ba", "no match"},
        {"^a", "n", "ba\nca", "no match"},
        {"^(a|b)c", "n", "xx\nbc", "(3,5)(3,4)"},
        {"^$", "n", "ab\n\ncd", "(3,3)"},
        {"^\\<w", "n", "-w\nw", "(3,4)"},
        {"^", "nB", "ab\n", "(3,3)"},
        // bytes that cannot start a match are passed over
        {"[0-9]+x", "", "ab12x", "(2,5)"},
        {"[0-9]+\\.[0-9]+", "", "v 1. 2.35", "(5,9)"},
        {"[0-9a-f]{2}:", "i", "zz:Fe:", "(3,6)"},
        // REG_NOSUB: a match, and the slots stay as they were
        {"(b)", "s", "abc", "(-7,-7)(-7,-7)"},
        {"(b)", "s", "xyz", "no match"},
        // ten groups: slots 0 to 9 only
        {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)", "", "abcdefghij",
         "(0,10)(0,1)(1,2)(2,3)(3,4)(4,5)(5,6)(6,7)(7,8)(8,9)"},
        // texts where a backtracking engine takes exponential time (and glibc, which
        // tries every start, quadratic time on the last two), and a big record
        {"(a*)*b", "", long_a, "no match"},
        {"^(a|aa)*$", "", long_a, "(0,200000)(199999,200000)"},
        {"(x+x+)+y", "", long_x, "no match", true},
        {"(a|aa)*c", "", long_a, "no match", true},
        {"^.*ERROR.*timeout", "n", big_record, "(0,262157)"},
        {"ERROR (t[a-z]+)", "", big_record, "(262144,262157)(262150,262157)"},
        // the pattern's size and nesting
        {deep_ok.c_str(), "s", "a", "(-7,-7)(-7,-7)(-7,-7)(-7,-7)(-7,-7)(-7,-7)(-7,-7)(-7,-7)(-7,-7)(-7,-7)"},
        {deep_ok.c_str(), "", "a", "(0,1)(0,1)(0,1)(0,1)(0,1)(0,1)(0,1)(0,1)(0,1)(0,1)"},
        {deep_too.c_str(), "", "a", "error 12", true},
        {stacked.c_str(), "", "a", "error 12", true},
        {"((a*)*)*((b*)*)*", "", "aab", "(0,3)(0,2)(0,2)(2,3)(2,3)"},
        {"((a{100}){100}){100}", "", "a", "error 12", true},
        // errors
        {"*a", "", "", "error 13"},
        {"a|*b", "", "", "error 13"},
        {"(+a)", "", "", "error 13"},
        {"^*", "", "", "error 13"},
        {"{1}", "", "", "error 13"},
        {"a{1", "", "", "error 9"},
        {"a{x", "", "", "error 9"},
        {"a{2,1}", "", "", "error 10"},
        {"a{ 1}", "", "", "error 10"},
        {"a{32768}", "", "", "error 15"},
        {"(a", "", "", "error 8"},
        {"[a", "", "", "error 7"},
        {"[]", "", "", "error 7"},
        {"[z-a]", "", "", "error 11"},
        {"[a-c-e]", "", "", "error 11"},
        {"[[:foo:]]", "", "", "error 4"},
        {"[[.ab.]]", "", "", "error 3"},
        {"a\\", "", "", "error 5"},
        {"\\1", "", "", "error 6"},
        // back-references cannot run in linear time; glibc has them
        {"(a)\\1", "", "aa", "error 6", true},
    };
    return table;
}

std::string describe(const ere_case& c) {
    std::string text = c.text.size() > 40 ? c.text.substr(0, 40) + "..." : c.text;
    return std::string("/") + (std::strlen(c.pattern) > 60 ? "(long pattern)" : c.pattern) + "/ flags \"" +
           c.flags + "\" text \"" + text + "\"";
}

TEST(PosixEre, CaseTable) {
    for (const ere_case& c : cases()) EXPECT_EQ(c.expected, run_engine(c)) << describe(c);
}

// Every program keeps its DFA states as bit sets, as large ones do: the same answers.
struct wide_states {
    size_t before = ere_set_wide_threshold(0);
    ~wide_states() { ere_set_wide_threshold(before); }
};

TEST(PosixEre, CaseTableWithWideStates) {
    wide_states wide;
    for (const ere_case& c : cases()) EXPECT_EQ(c.expected, run_engine(c)) << describe(c);
}

TEST(RegexEngineSeam, CaseTable) {
    for (const ere_case& c : cases()) {
        EXPECT_EQ(c.expected, run_seam(c)) << describe(c);
    }
}

TEST(RegexEngineSeam, ErrorTextsAndReuse) {
    kvr_regex_t re;
    int rc = kvr_regcomp(&re, "(a", REG_EXTENDED);
    ASSERT_NE(0, rc);
    EXPECT_EQ("Unmatched ( or \\(", kvr_regerror(rc, &re));
    rc = kvr_regcomp(&re, "[z-a]", REG_EXTENDED);
    EXPECT_EQ("Invalid range end", kvr_regerror(rc, &re));
    // A failed compile leaves nothing that matches.
    EXPECT_EQ(REG_NOMATCH, kvr_regexec(&re, "a", 0, nullptr, 0));
    // The same object compiles again, and the old expression is replaced.
    ASSERT_EQ(0, kvr_regcomp(&re, "b+", REG_EXTENDED));
    kvr_regmatch_t m[1];
    ASSERT_EQ(0, kvr_regexec(&re, "abbc", 1, m, 0));
    EXPECT_EQ(1, m[0].rm_so);
    EXPECT_EQ(3, m[0].rm_eo);
    ASSERT_EQ(0, kvr_regcomp(&re, "(c)(x)?", REG_EXTENDED));
    EXPECT_EQ(2u, re.re_nsub);
    kvr_regmatch_t g[4];
    ASSERT_EQ(0, kvr_regexec(&re, "abbc", 4, g, 0));
    EXPECT_EQ(3, g[1].rm_so);
    EXPECT_EQ(-1, g[2].rm_so);
    EXPECT_EQ(-1, g[3].rm_so);  // beyond the pattern's groups
    kvr_regfree(&re);
    EXPECT_EQ(REG_NOMATCH, kvr_regexec(&re, "abbc", 1, m, 0));
}

TEST(PosixEre, ErrorTextsDiffer) {
    std::vector<std::string> seen;
    for (int code = ERE_OK; code <= ERE_ERPAREN; ++code) {
        std::string text = ere_error_text(code);
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(seen.end(), std::find(seen.begin(), seen.end(), text)) << text;
        seen.push_back(text);
    }
}

// Short patterns that expand to huge programs are refused as glibc refuses what does
// not fit in memory; those within the bound give their answer over 4 KiB of text. The
// bound sits where ere_program_limit puts it: one instruction more is refused.
TEST(PosixEre, ExpandingPatternsAreRefusedOrAnswered) {
    std::string ab;
    while (ab.size() < 4095) ab += "ab";
    ab.resize(4095);
    const std::string xs(4096, 'x');
    // "x{k}" compiles to k instructions and four around them.
    const size_t most = ere_program_limit(std::strlen("x{1000}")) - 4;
    const std::string at_limit = "x{" + std::to_string(most) + "}";
    const std::string beyond = "x{" + std::to_string(most + 1) + "}";
    struct hostile {
        std::string pattern;
        const std::string& text;
        const char* expected;
    } const table[] = {
        {"x{500}{399}", xs, "error 12"},
        {"x{32767}", xs, "error 12"},
        {"x{1000}{1000}{1000}", xs, "error 12"},
        {"((((x{100}){100}){100}){100})", xs, "error 12"},
        {"(a|b){0,9000}c", ab + "c", "error 12"},
        {"(a|b){0,1000}c", ab + "c", "error 12"},
        {"(x{1,100}){1,20}y", xs, "error 12"},
        {"(a|b){0,100}c", ab + "c", "(3995,4096)(4094,4095)"},
        {"x{1000}", xs, "(0,1000)"},
        {"x{8}{125}", xs, "(0,1000)"},
        {"(x|y){1,140}", xs, "(0,140)(139,140)"},
        {at_limit, xs, "(0,1000)"},
        {beyond, xs, "error 12"},
        {"x{1,20}(x{1,20})y", xs, "no match"},
    };
    ASSERT_GT(most, 1000u);
    for (const hostile& h : table) {
        std::string expected = h.expected;
        if (h.pattern == at_limit) expected = "(0," + std::to_string(std::min<size_t>(most, 4096)) + ")";
        ere_regex re;
        int rc = re.compile(h.pattern, ERE_EXTENDED | ERE_NEWLINE);
        if (rc != ERE_OK) {
            EXPECT_EQ(expected, "error " + std::to_string(rc)) << h.pattern;
            EXPECT_FALSE(re.compiled());
            continue;
        }
        ere_span m[10];
        size_t slots = std::min<size_t>(re.subexpression_count() + 1, 10);
        std::string got = "no match";
        if (re.exec(h.text, slots, m, 0) == ERE_OK) {
            std::vector<std::pair<long, long>> out;
            for (size_t i = 0; i < slots; ++i) out.emplace_back(m[i].start, m[i].end);
            got = spans(out);
        }
        EXPECT_EQ(expected, got) << h.pattern;
    }
    // What kvr_regerror says of the refusal on Windows: glibc's words for REG_ESPACE.
    EXPECT_STREQ("Memory exhausted", ere_error_text(ERE_ESPACE));
}

// One compiled expression over many texts: the DFA caches fill and (with many states)
// are emptied and refilled without changing any answer.
TEST(PosixEre, ManyTextsThroughOneExpression) {
    ere_regex re;
    // (a|b)*a(a|b){12}: the classic pattern whose DFA has more states than the cache
    // keeps (2^13).
    ASSERT_EQ(ERE_OK, re.compile("(a|b)*a(a|b){12}", ERE_EXTENDED));
    uint32_t bits = 12345;
    for (int round = 0; round < 20000; ++round) {
        bits = bits * 1103515245u + 12345u;
        std::string text;
        for (int i = 0; i < 24; ++i) text.push_back(((bits >> (i % 31)) ^ (round >> (i % 7))) & 1 ? 'a' : 'b');
        // The expected answer, by hand: the match starts at 0 and ends twelve letters
        // after the last 'a' that has twelve letters after it.
        ptrdiff_t end = -1;
        for (size_t i = 0; i + 13 <= text.size(); ++i) {
            if (text[i] == 'a') end = static_cast<ptrdiff_t>(i + 13);
        }
        ere_span m[1];
        int rc = re.exec(text, 1, m, 0);
        ASSERT_EQ(end >= 0 ? ERE_OK : ERE_NOMATCH, rc) << text;
        if (end >= 0) {
            EXPECT_EQ(0, m[0].start) << text;
            EXPECT_EQ(end, m[0].end) << text;
        }
    }
}

}  // namespace

namespace {

std::string random_ab(size_t length, uint32_t seed) {
    std::string text;
    while (text.size() < length) {
        seed = seed * 1103515245u + 12345u;
        text.push_back((seed >> 16) & 1 ? 'a' : 'b');
    }
    return text;
}

// Parameter: every program keeps its states as bit sets, as large ones do.
class PosixEreCache : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam()) wide.emplace();
    }
    std::optional<wide_states> wide;
};

// The DFA states stay with the compiled expression: the same text matched again
// makes no new state, even where one text makes thousands (every window of a large
// bounded repeat is a state of its own).
TEST_P(PosixEreCache, StatesAreKeptFromOneTextToTheNext) {
    ere_regex re;
    ASSERT_EQ(ERE_OK, re.compile("[ab]*a[ab]{300}", ERE_EXTENDED | ERE_NEWLINE));
    const std::string text = random_ab(4096, 7);
    ere_span first[10];
    ASSERT_EQ(ERE_OK, re.exec(text, 10, first, 0));
    const ere_cache_figures made = re.cache_figures();
    EXPECT_GT(made.states_built, 4096u);
    ere_span again[10];
    ASSERT_EQ(ERE_OK, re.exec(text, 10, again, 0));
    EXPECT_EQ(made.states_built, re.cache_figures().states_built);
    EXPECT_EQ(first[0].start, again[0].start);
    EXPECT_EQ(first[0].end, again[0].end);
    // By hand: from 0 to 300 bytes after the last 'a' that has 300 bytes after it.
    EXPECT_EQ(0, first[0].start);
    EXPECT_EQ(static_cast<ptrdiff_t>(text.rfind('a', text.size() - 301) + 301), first[0].end);
}

// A DFA with more states than it may keep forgets them and makes them again: its
// states and memory stay within their bounds and the answers stay right.
TEST_P(PosixEreCache, StatesAndMemoryStayWithinTheirBounds) {
    ere_regex re;
    ASSERT_EQ(ERE_OK, re.compile("(a|b)*a(a|b){15}", ERE_EXTENDED));
    size_t most_states = 0;
    size_t most_bytes = 0;
    for (uint32_t round = 0; round < 40; ++round) {
        const std::string text = random_ab(4096, round);
        ere_span m[1];
        ASSERT_EQ(ERE_OK, re.exec(text, 1, m, 0));
        EXPECT_EQ(static_cast<ptrdiff_t>(text.rfind('a', text.size() - 16) + 16), m[0].end) << round;
        ere_cache_figures f = re.cache_figures();
        most_states = std::max(most_states, f.states);
        most_bytes = std::max(most_bytes, f.bytes);
    }
    // Two to the sixteen windows: the states were made more than once over.
    EXPECT_GT(re.cache_figures().states_built, 2 * ERE_DFA_MAX_STATES);
    EXPECT_LE(most_states, 2 * ERE_DFA_MAX_STATES);
    EXPECT_LE(most_bytes, 2 * ERE_DFA_MAX_BYTES);
}

INSTANTIATE_TEST_SUITE_P(States, PosixEreCache, testing::Bool(), [](const testing::TestParamInfo<bool>& info) {
    return std::string(info.param ? "BitSets" : "Lists");
});

}  // namespace

namespace {

// A pattern that is one literal is answered by the literal search alone; 16 or 32
// starts are tested at a time, so the needle goes to every offset of texts longer
// than two such blocks, after near misses (first and last byte right, a middle one
// wrong, or cut short at the text's end), in both cases under ERE_ICASE.
void expect_literals_found_at_every_offset() {
    const std::string needles[] = {"e", "er", "err", "error", "connection refused", std::string(70, 'x') + "y"};
    for (const std::string& needle : needles) {
        for (bool icase : {false, true}) {
            ere_regex re;
            ASSERT_EQ(ERE_OK, re.compile(needle, ERE_EXTENDED | (icase ? ERE_ICASE : 0)));
            std::string shown = needle;
            if (icase) {
                for (char& c : shown) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                if (shown.size() > 1) shown[1] = static_cast<char>(std::tolower(static_cast<unsigned char>(shown[1])));
            }
            std::string near_miss = needle;
            if (needle.size() > 2) near_miss[needle.size() / 2] = '#';
            for (size_t offset = 0; offset < 70; ++offset) {
                std::string filler(offset, '-');
                for (size_t k = 0; k + 1 < offset && needle.size() > 2; k += needle.size() + 1) {
                    filler.replace(k, std::min(near_miss.size(), offset - 1 - k), near_miss, 0,
                                   std::min(near_miss.size(), offset - 1 - k));
                }
                const std::string text = filler + shown + "--" + shown;
                ere_span m[1];
                ASSERT_EQ(ERE_OK, re.exec(text, 1, m, 0)) << needle << " at " << offset << " in " << text;
                EXPECT_EQ(static_cast<ptrdiff_t>(offset), m[0].start) << needle << " in " << text;
                EXPECT_EQ(static_cast<ptrdiff_t>(offset + needle.size()), m[0].end) << needle << " in " << text;
                // At the very end, and cut one byte short: the needle is not there.
                const std::string at_end = filler + shown;
                ASSERT_EQ(ERE_OK, re.exec(at_end, 1, m, 0)) << needle << " in " << at_end;
                EXPECT_EQ(static_cast<ptrdiff_t>(offset), m[0].start) << needle << " in " << at_end;
                const std::string cut = filler + shown.substr(0, shown.size() - 1);
                EXPECT_EQ(ERE_NOMATCH, re.exec(cut, 1, m, 0)) << needle << " in " << cut;
            }
        }
    }
}

// Both widths of the search (the wider one where the processor has it).
TEST(PosixEreLiteral, FoundAtEveryOffset) {
    struct width_restored {
        ~width_restored() { ere_allow_literal_blocks_32(true); }
    } restore;
    for (bool wide : {true, false}) {
        SCOPED_TRACE(wide ? "32 starts at a time" : "16 starts at a time");
        ere_allow_literal_blocks_32(wide);
        expect_literals_found_at_every_offset();
    }
}

}  // namespace
