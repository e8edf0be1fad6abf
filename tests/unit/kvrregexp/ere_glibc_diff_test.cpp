// Our engine against glibc's regcomp/regexec over the same cases: a generated table
// (fixed seed) of patterns and texts plus hand-picked ones. Both must agree on whether
// a pattern compiles, whether it matches, where the match is and where every group is.
// Linux only: glibc is the reference.
#include <regex.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "kvrregexp/posix_ere.h"

namespace {

struct diff_case {
    std::string pattern;
    int cflags;  // ERE_* flags; the same values as glibc's REG_*
    std::string text;
    int eflags;
    bool whole_match_only = false;
};

static_assert(ERE_EXTENDED == REG_EXTENDED && ERE_ICASE == REG_ICASE && ERE_NEWLINE == REG_NEWLINE &&
                  ERE_NOSUB == REG_NOSUB && ERE_NOTBOL == REG_NOTBOL && ERE_NOTEOL == REG_NOTEOL,
              "the differential table passes one set of flags to both engines");

std::string show(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') {
            out += "\\n";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string describe(const diff_case& c) {
    return "pattern /" + show(c.pattern) + "/ flags " + std::to_string(c.cflags) + " eflags " +
           std::to_string(c.eflags) + " text \"" + show(c.text) + "\"";
}

std::string spans_text(int rc, const std::vector<std::pair<long, long>>& spans) {
    if (rc != 0) return "no match";
    std::string out;
    for (auto& s : spans) out += "(" + std::to_string(s.first) + "," + std::to_string(s.second) + ")";
    return out;
}

// Runs one case through both; returns an empty string when they agree.
std::string compare(const diff_case& c) {
    regex_t g;
    int grc = regcomp(&g, c.pattern.c_str(), c.cflags);
    ere_regex ours;
    int orc = ours.compile(c.pattern, c.cflags);
    if (grc != 0 || orc != 0) {
        if (grc == 0) regfree(&g);
        if ((grc == 0) != (orc == 0)) {
            return describe(c) + ": glibc compile " + std::to_string(grc) + ", ours " + std::to_string(orc);
        }
        return "";
    }
    size_t groups = g.re_nsub;
    if (groups != ours.subexpression_count()) {
        regfree(&g);
        return describe(c) + ": group counts differ";
    }
    size_t slots = std::min<size_t>(groups + 1, 10);
    regmatch_t gm[10];
    ere_span om[10];
    int gx = regexec(&g, c.text.c_str(), slots, gm, c.eflags);
    int ox = ours.exec(c.text, slots, om, c.eflags);
    regfree(&g);
    std::vector<std::pair<long, long>> gs;
    std::vector<std::pair<long, long>> os;
    bool nosub = (c.cflags & REG_NOSUB) != 0;
    if (c.whole_match_only) slots = 1;
    for (size_t i = 0; !nosub && gx == 0 && ox == 0 && i < slots; ++i) {
        gs.emplace_back(gm[i].rm_so, gm[i].rm_eo);
        os.emplace_back(om[i].start, om[i].end);
    }
    if ((gx == 0) != (ox == 0) || gs != os) {
        return describe(c) + ": glibc " + spans_text(gx, gs) + ", ours " + spans_text(ox, os);
    }
    return "";
}

// A generated piece of pattern with what the comparison needs to know about it.
struct fragment {
    std::string text;
    bool nullable = false;  // can match the empty string
    bool anchor = false;    // matches no byte and takes no repetition
    bool word_anchor = false;  // holds a word anchor somewhere
};

// A small deterministic generator (splitmix64), so a failure names a reproducible case.
//
// Where glibc's group positions are not what any consistent rule gives, a pattern is
// compared on the whole match only (see glibc_groups_unreliable). Anchors are placed
// only at the edges of top-level branches: elsewhere (inside a repeated group, or in
// the middle without REG_NEWLINE) glibc's answer to whether there is a match at all is
// wrong; posix_ere_test.cpp checks ours for those.
class generator {
public:
    // With `words`, patterns also hold word anchors and \\w, \\W, and texts hold word
    // and non-word bytes next to each other (a byte above 127 among them).
    explicit generator(uint64_t seed, bool words = false) : state_(seed), words_(words) {}

    uint64_t next() {
        uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
    bool chance(int percent) { return below(100) < percent; }

    // Set while generating a pattern with
    // - a repetition of something that can match the empty string ("(a*)*", "()?",
    //   "(a|)+", "(a?){2}"): glibc records or skips empty iterations by rules that
    //   depend on its internal node order, and inside another repetition it even reports
    //   spans that no path gives ("(x()*)*" on "xx": group 1 at 0-2);
    // - a repetition "{0}" or "{0,0}": glibc then prefers a later alternative;
    // - an anchor in a pattern with top-level alternatives: glibc prefers a branch
    //   without the anchor ("..$|a*(a)+" on "aa" gives the second branch); a word anchor
    //   anywhere in an alternation does the same ("\\w*([a-]+a\\>|\\w+(aa))" on "__aa"
    //   puts group 1 at 1-4, and at 2-4 without the "\\>").
    // A word anchor inside a repeated group is never generated: glibc then even finds
    // matches that do not exist ("(\\b[_-])+a" matches "__-a"); posix_ere_test.cpp checks
    // ours for those.
    bool glibc_groups_unreliable = false;

    fragment pattern() {
        glibc_groups_unreliable = false;
        anchored_ = false;
        fragment out = regex(0);
        if (anchored_ && top_branches_ > 1) glibc_groups_unreliable = true;
        return out;
    }

    fragment regex(int depth) {
        fragment out = branch(depth);
        int branches = 1;
        while (depth < 3 && chance(20)) {
            fragment more = branch(depth);
            out.text += "|" + more.text;
            out.nullable = out.nullable || more.nullable;
            out.word_anchor = out.word_anchor || more.word_anchor;
            ++branches;
        }
        if (branches > 1 && out.word_anchor) glibc_groups_unreliable = true;
        if (depth == 0) top_branches_ = branches;
        return out;
    }

    std::string text() {
        static const char plain[] = "aaabbbccAB.\n-x";
        static const char worded[] = "aaabbcA_ -\xe9\n.x";
        const char* alphabet = words_ ? worded : plain;
        size_t letters = words_ ? sizeof(worded) - 1 : sizeof(plain) - 1;
        int length = below(13);
        std::string out;
        for (int i = 0; i < length; ++i) out.push_back(alphabet[below(static_cast<int>(letters))]);
        return out;
    }

private:
    fragment branch(int depth) {
        fragment out;
        out.nullable = true;
        if (depth == 0 && chance(8)) {
            out.text += "^";
            anchored_ = true;
        }
        int pieces = 1 + below(4);
        for (int i = 0; i < pieces; ++i) {
            fragment p = piece(depth);
            out.text += p.text;
            out.nullable = out.nullable && p.nullable;
            out.word_anchor = out.word_anchor || p.word_anchor;
        }
        if (depth == 0 && chance(8)) {
            out.text += "$";
            anchored_ = true;
        }
        return out;
    }

    fragment piece(int depth) {
        fragment a = atom(depth);
        if (a.anchor) return a;
        int q = below(100);
        std::string op;
        int min = 1;
        int max = 1;
        if (q < 12) {
            op = "*", min = 0, max = -1;
        } else if (q < 20) {
            op = "+", max = -1;
        } else if (q < 28) {
            op = "?", min = 0;
        } else if (q < 33) {
            min = below(3);
            switch (below(3)) {
            case 0:
                max = min;
                op = "{" + std::to_string(min) + "}";
                break;
            case 1:
                max = -1;
                op = "{" + std::to_string(min) + ",}";
                break;
            default:
                max = min + below(3);
                op = "{" + std::to_string(min) + "," + std::to_string(max) + "}";
                break;
            }
        }
        if (op.empty() || a.word_anchor) return a;
        if (a.nullable || max == 0) glibc_groups_unreliable = true;
        fragment out;
        out.text = a.text + op;
        out.nullable = a.nullable || min == 0;
        return out;
    }

    fragment atom(int depth) {
        int kind = below(100);
        fragment out;
        if (words_ && chance(15)) {
            static const char* const anchors[] = {"\\b", "\\B", "\\<", "\\>"};
            out.text = anchors[below(4)];
            out.nullable = true;
            out.anchor = true;
            out.word_anchor = true;
            return out;
        }
        if (words_ && chance(8)) {
            out.text = chance(50) ? "\\w" : "\\W";
            return out;
        }
        if (kind < 45) {
            out.text = std::string(1, "abcab"[below(5)]);
        } else if (kind < 52) {
            out.text = ".";
        } else if (kind < 64) {
            static const char* const brackets[] = {"[ab]", "[^a]", "[a-c]", "[[:alpha:]]", "[^[:lower:]]",
                                                   "[]a]", "[a-]",  "[^b\n]", "[.]",        "[[:punct:]x]"};
            out.text = brackets[below(10)];
        } else if (kind < 67) {
            out.text = "\\.";
        } else if (depth >= 3) {
            out.text = "a";
        } else if (kind < 70) {
            out.text = "()";
            out.nullable = true;
        } else {
            fragment inner = regex(depth + 1);
            out.text = "(" + inner.text + ")";
            out.nullable = inner.nullable;
            out.word_anchor = inner.word_anchor;
        }
        return out;
    }

    uint64_t state_;
    bool words_;
    bool anchored_ = false;
    int top_branches_ = 1;
};

std::vector<diff_case> generated_cases(uint64_t seed, bool words) {
    static const int flag_sets[] = {ERE_EXTENDED, ERE_EXTENDED | ERE_ICASE, ERE_EXTENDED | ERE_NEWLINE,
                                    ERE_EXTENDED | ERE_ICASE | ERE_NEWLINE};
    generator gen(seed, words);
    std::vector<diff_case> cases;
    for (int p = 0; p < 2500; ++p) {
        std::string pattern = gen.pattern().text;
        bool whole_match_only = gen.glibc_groups_unreliable;
        int cflags = flag_sets[gen.below(4)];
        if (gen.chance(5)) cflags |= ERE_NOSUB;
        for (int t = 0; t < 4; ++t) {
            int eflags = gen.chance(10) ? (gen.chance(50) ? ERE_NOTBOL : ERE_NOTEOL) : 0;
            cases.push_back(diff_case{pattern, cflags, gen.text(), eflags, whole_match_only});
        }
    }
    return cases;
}

// Hand-picked: the corners of the syntax, the POSIX rules and the templates' patterns.
std::vector<diff_case> chosen_cases() {
    struct entry {
        const char* pattern;
        std::vector<const char*> texts;
    };
    static const entry entries[] = {
        {"(a|ab)(c|bcd)(d*)", {"abcd"}},
        {"(wee|week)(knights|night)", {"weeknights"}},
        {"(a*)*", {"aa", "b", ""}},
        {"(a*)+", {"aa", "b"}},
        {"(a|(b))*", {"ba", "ab"}},
        {"(a|b)*", {"abab"}},
        {"(a*)(a*)", {"aaa"}},
        {"(a*)(ab)*(b*)", {"aabb"}},
        {"x(a|ab)*y", {"xaabay", "xababy"}},
        {"(a|ab)*", {"abab"}},
        {"(ab|a)*", {"abab"}},
        {"(a?)*", {"aa"}},
        {"(a|)*", {"aa"}},
        {"(|a)*", {"aa"}},
        {"()*", {"x"}},
        {"(a){0}b", {"ab"}},
        {"((a)|b)*", {"ab"}},
        {"(a*)*b", {"aab", "b"}},
        {"(a*|b)*", {"ab", "ba"}},
        {"(.?)*", {"ab"}},
        {"a(b)?c", {"ac", "abc"}},
        {"(a)|b", {"b"}},
        {"(a+|b+)*", {"aabb"}},
        {"(a{2})*", {"aaaaa"}},
        {"(a|ab|abc)(bcd|cd|d)", {"abcd"}},
        {"abcd|c", {"abcd", "xxcabcd"}},
        {"a)", {"a)b"}},
        {"[]a]+", {"x]a]"}},
        {"[^]a]+", {"]abc"}},
        {"[[.-.]-z]+", {"-az"}},
        {"[[=a=]]", {"ba"}},
        {"\\w+\\s\\W", {"ab_1 ."}},
        {"^.*ERROR.*timeout", {"2026 ERROR db timeout", "ERROR", "x\nERROR timeout"}},
        {"(GET|POST) /api/[a-z]+ [45][0-9][0-9]", {"GET /api/users 404 12ms", "POST /api/x 200"}},
        {"error", {"an error occurred", "ERROR"}},
        // required literals, and those that are not: in an alternation, under "?"
        {"user (admin )?logged", {"user logged in", "user admin logged", "USER LOGGED"}},
        {"(error|warn)ing", {"a warning", "WARNING", "warn"}},
        {"timeout [0-9]+ms$", {"request timeout 30ms", "timeout 30s", "timeout 1ms\nx"}},
        {"^.*(ERROR|FATAL).*timeout [0-9]+ms$", {"x\n[FATAL] timeout 5ms\ny", "[error] timeout 5ms"}},
        {"ab", {"xabab", "xAb"}},
        {"Error", {"an ERROR", "an error", "Erro"}},
        {"(err)(or)", {"an error", "ERROR"}},
        {"x{20}", {"xxxxxxxxxxxxxxxxxxxyxxxxxxxxxxxxxxxxxxxxx"}},
        {"^b", {"a\nb", "b", "ab"}},
        {"^(a|b)c", {"xx\nbc", "ac"}},
        {"[0-9]+\\.[0-9]+", {"v 1. 2.35"}},
        {"[0-9a-f]{2}:", {"zz:Fe:"}},
        {"ab+c", {"abxabbc", "xABBC"}},
        {"foo\\b", {"xfoo1 foo", "FOO"}},
        {"^$", {"", "a\n\nb"}},
        {"$^", {"a\n\nb"}},
        {"a$|^b", {"b\na", "ab"}},
        {"x*", {"", "yxx"}},
        {"[[:upper:]][[:lower:]]+", {"say Hello"}},
        {"[[:xdigit:]]+", {"0x1Fg"}},
        {"a{2,3}", {"aaaa"}},
        {"(ab){1,2}(ab)?", {"ababab"}},
        {"a{,2}b", {"aaab"}},
        {"(a?){2}", {"a", ""}},
        {"a{0,2}(a?){2}", {"aaa", "aa", "a"}},
        {"(a*){2}", {"aa"}},
        {"([ab]*)(b*)", {"abb"}},
        {"(.*)(.*)", {"xy"}},
        {"(Found): (.*)", {"Found: 12"}},
        {"(\\.|[^.])+x", {"a.b.x"}},
        {"((a)(b))*c", {"ababc"}},
        {"(a(b)?)+", {"aba", "abab"}},
        {"((a)|(b))+", {"ab", "ba"}},
        // word anchors and word bytes: the text's edges, line feeds, '_' and a byte
        // above 127 (never a word byte)
        {"\\bab", {"ab", "xab", "\xe9" "ab", "-ab", "\nab", "_ab"}},
        {"ab\\b", {"ab", "abc", "ab\xe9", "ab\n", "ab_"}},
        {"\\Bab", {"xab", "ab", "\nab", "\xe9" "ab"}},
        {"ab\\B", {"abx", "ab", "ab-"}},
        {"\\b", {"", "a", "--", "-a", "\n"}},
        {"\\B", {"", "ab", "-", "a"}},
        {"\\<", {"", "-a", "\n"}},
        {"\\>", {"", "a-", "ab"}},
        {"\\<a", {"a", "ba", "-a"}},
        {"a\\>", {"a", "ab", "a-"}},
        {"\\>a|a\\<", {"a", "-a-"}},
        {"\\<error\\>", {"error_x error", "errors, error.", "ERROR"}},
        {"\\bERROR\\b", {"an ERROR:x", "ERRORS", "error"}},
        {"\\bX", {"xa", "ax"}},
        {"-\\B.", {"-\n", "--", "-a"}},
        {"^\\<", {"\nab"}},
        {"\\>$", {"ab\n"}},
        {"\\b$", {"a", ""}},
        {"(\\<[a-z]+)(\\>.*)", {"-- word x"}},
        {"\\b[0-9]+\\b", {"id 12a 345 6_"}},
        {"\\W", {"\n", "\xe9", "a_"}},
        {"\\w+", {"\xe9" "ab_9\xe9"}},
        {"\\W+", {"ab\xe9\xff-c"}},
        {"[\\w]+", {"w\\b"}},
    };
    static const int flag_sets[] = {ERE_EXTENDED, ERE_EXTENDED | ERE_ICASE, ERE_EXTENDED | ERE_NEWLINE};
    std::vector<diff_case> cases;
    for (const entry& e : entries) {
        for (int flags : flag_sets) {
            for (const char* t : e.texts) cases.push_back(diff_case{e.pattern, flags, t, 0});
        }
    }
    // REG_NOTBOL and REG_NOTEOL do not make the text's edges word bytes.
    static const diff_case edges[] = {
        {"\\bab", ERE_EXTENDED, "ab", ERE_NOTBOL},  {"\\<ab", ERE_EXTENDED, "ab", ERE_NOTBOL},
        {"\\Bab", ERE_EXTENDED, "ab", ERE_NOTBOL},  {"\\b", ERE_EXTENDED, "-", ERE_NOTBOL},
        {"ab\\b", ERE_EXTENDED, "ab", ERE_NOTEOL},  {"ab\\>", ERE_EXTENDED, "ab", ERE_NOTEOL},
        {"ab\\B", ERE_EXTENDED, "ab", ERE_NOTEOL},  {"^\\<a", ERE_EXTENDED | ERE_NEWLINE, "a\na", ERE_NOTBOL},
    };
    cases.insert(cases.end(), std::begin(edges), std::end(edges));
    return cases;
}

TEST(EreAgainstGlibc, HandPickedCasesAgree) {
    int differences = 0;
    for (const diff_case& c : chosen_cases()) {
        std::string d = compare(c);
        if (!d.empty() && ++differences <= 40) ADD_FAILURE() << d;
    }
    EXPECT_EQ(0, differences);
}

// Parameters: word anchors in the patterns; wide DFA states for every program.
class EreAgainstGlibcGenerated : public testing::TestWithParam<std::tuple<bool, bool>> {};

// Every program keeps its DFA states as bit sets, as large ones do.
struct wide_states {
    size_t before = ere_set_wide_threshold(0);
    ~wide_states() { ere_set_wide_threshold(before); }
};

TEST(EreAgainstGlibc, HandPickedCasesAgreeWithWideStates) {
    wide_states wide;
    int differences = 0;
    for (const diff_case& c : chosen_cases()) {
        std::string d = compare(c);
        if (!d.empty() && ++differences <= 40) ADD_FAILURE() << d;
    }
    EXPECT_EQ(0, differences);
}

TEST_P(EreAgainstGlibcGenerated, CasesAgree) {
    const bool words = std::get<0>(GetParam());
    std::optional<wide_states> wide;
    if (std::get<1>(GetParam())) wide.emplace();
    std::vector<diff_case> cases = generated_cases(words ? 20261223 : 20261222, words);
    int differences = 0;
    int matched = 0;
    for (const diff_case& c : cases) {
        std::string d = compare(c);
        if (!d.empty() && ++differences <= 40) ADD_FAILURE() << d;
        regex_t g;
        if (regcomp(&g, c.pattern.c_str(), c.cflags) == 0) {
            if (regexec(&g, c.text.c_str(), 0, nullptr, c.eflags) == 0) ++matched;
            regfree(&g);
        }
    }
    EXPECT_EQ(0, differences);
    // The generator must exercise both outcomes, or the agreement says little.
    EXPECT_GT(matched, static_cast<int>(cases.size()) / 5);
    EXPECT_LT(matched, static_cast<int>(cases.size()) * 4 / 5);
}

INSTANTIATE_TEST_SUITE_P(Syntax, EreAgainstGlibcGenerated, testing::Combine(testing::Bool(), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<bool, bool>>& info) {
                             return std::string(std::get<0>(info.param) ? "WithWordAnchors" : "Plain") +
                                    (std::get<1>(info.param) ? "WideStates" : "");
                         });

// Invalid patterns: both refuse them, with the same code.
TEST(EreAgainstGlibc, CompileErrorsAgree) {
    static const char* const patterns[] = {
        "*a",   "^*",       "a|*b",     "(*a)",       "{1}",        "a{1",        "a{x",        "a{",
        "a{2,1}", "a{1,x}", "a{}",      "a{ 1}",      "a{1,2",      "a{32768}",   "(a",         "((a)",
        "[a",   "[]",       "[^]",      "[z-a]",      "[[:foo:]]",  "[[.space.]]", "[[.ab.]]",  "[a-z-9]",
        "[[:alpha:]-z]", "[a-[:alpha:]]", "[[=a=]-z]", "[[:alpha:]", "[[.", "a\\", "\\1", "$*", "x|+",
        "\\b*", "\\<+", "a\\>{2}", "\\B?",
    };
    for (const char* p : patterns) {
        regex_t g;
        int grc = regcomp(&g, p, REG_EXTENDED);
        if (grc == 0) regfree(&g);
        ere_regex ours;
        int orc = ours.compile(p, ERE_EXTENDED);
        EXPECT_NE(0, grc) << p;
        EXPECT_EQ(grc, orc) << p;
    }
}

// kvr_regerror gives the engine's text: on Windows ours, on Linux glibc's, in the same
// words, so a user reads the same message for the same pattern on both.
TEST(EreAgainstGlibc, ErrorTextsAgree) {
    for (int code = ERE_NOMATCH; code <= ERE_ERPAREN; ++code) {
        char text[256];
        regerror(code, nullptr, text, sizeof(text));
        EXPECT_STREQ(text, ere_error_text(code)) << code;
    }
}

}  // namespace
