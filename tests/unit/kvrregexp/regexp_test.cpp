// The cached regular-expression layer: matching, substitution templates, the per-thread
// caches, and global regular expressions referred to with "@".
#include "kvrregexp/regexp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(RegexMatch, FindsTheFirstMatchAndItsLength) {
    const char* text = "2026 ERROR disk full, ERROR again";
    size_t length = 99;
    const char* at = regex_match(text, "ERR[A-Z]+", &length);
    ASSERT_NE(nullptr, at);
    EXPECT_EQ(5, at - text);
    EXPECT_EQ(5u, length);

    // Longest at the leftmost start, not the first alternative.
    at = regex_match("xabcd", "ab|abcd", &length);
    ASSERT_NE(nullptr, at);
    EXPECT_EQ(4u, length);

    // Line feeds end lines: "^" matches after one, "." does not match one.
    at = regex_match("first\nsecond", "^second", &length);
    ASSERT_NE(nullptr, at);
    EXPECT_STREQ("second", at);
    EXPECT_EQ(nullptr, regex_match("a\nb", "a.b", &length));
    EXPECT_EQ(0u, length);
}

TEST(RegexMatch, NothingFoundGivesNullAndLengthZero) {
    size_t length = 7;
    EXPECT_EQ(nullptr, regex_match("abc", "x", &length));
    EXPECT_EQ(0u, length);
    length = 7;
    EXPECT_EQ(nullptr, regex_match(nullptr, "a", &length));
    EXPECT_EQ(0u, length);
    length = 7;
    EXPECT_EQ(nullptr, regex_match("a(b", "(", &length));  // does not compile
    EXPECT_EQ(0u, length);
    EXPECT_EQ(nullptr, regex_match("abc", "ABC", nullptr));  // case-sensitive
    EXPECT_NE(nullptr, regex_match("abc", "b", nullptr));     // the length is optional
}

TEST(RegexMatch, CallerFlags) {
    size_t length = 0;
    const char* text = "say HeLLo";
    const char* at = regex_match_with_flags(text, "hello", REG_EXTENDED | REG_ICASE | REG_NEWLINE, &length);
    ASSERT_NE(nullptr, at);
    EXPECT_EQ(4, at - text);
    EXPECT_EQ(5u, length);
    EXPECT_EQ(nullptr, regex_match_with_flags(text, "hello", REG_EXTENDED | REG_NEWLINE, &length));
}

// As the log reader asks: does the record match, in either case sensitivity? A
// literal that only some matches hold (in an alternation, under "?") must not make a
// record that lacks it fail, and under case-insensitive matching the required
// literal is found in any case.
TEST(RegexMatchEx, RecordsAsTheLogReaderMatchesThem) {
    struct record_case {
        const char* pattern;
        int case_sensitive;
        const char* text;
        bool matches;
    } const table[] = {
        {"error", 1, "an error occurred", true},
        {"error", 1, "an ERROR occurred", false},
        {"error", 0, "an ERROR occurred", true},
        {"ERROR", 0, "an eRRor occurred", true},
        {"\\berror\\b", 0, "ERRORS, Error.", true},
        {"\\berror\\b", 1, "errors, errorx", false},
        {"(error|fatal):", 1, "fatal: disk", true},
        {"(ERROR|FATAL).*timeout", 0, "[fatal] request timeout", true},
        {"user (admin )?logged in", 1, "user logged in", true},
        {"user (admin )?logged in", 0, "USER ADMIN LOGGED IN", true},
        {"user (admin )?logged in", 1, "user admin logged", false},
        {"^.*(ERROR|FATAL).*timeout [0-9]+ms$", 1, "2026 [ERROR] timeout 30ms", true},
        {"^.*(ERROR|FATAL).*timeout [0-9]+ms$", 1, "2026 [ERROR] timeout 30ms later", false},
        {"^2026-12-22", 1, "x 2026-12-22", false},
    };
    std::optional<std::string> value;
    for (const record_case& c : table) {
        const global_regexp_list none;
        int rc = regex_substitute_ex(none, c.text, c.pattern, c.case_sensitive, nullptr, &value);
        EXPECT_EQ(c.matches ? 0 : -1, rc) << c.pattern << " on " << c.text;
        EXPECT_EQ(c.matches, value.has_value() && *value == c.text) << c.pattern << " on " << c.text;
    }
}

struct template_case {
    const char* text;
    const char* pattern;
    const char* output_template;
    std::optional<std::string> expected;
};

TEST(RegexSubstitute, Templates) {
    const template_case cases[] = {
        // "\1\\n": group 1, then one backslash, then the n copied as it is
        {"xaby", "(ab)", "\\1\\\\n", std::string("ab\\n")},
        // a group the pattern does not have gives nothing
        {"value 42", "value ([0-9]+)", "Found: \\2", std::string("Found: ")},
        {"value 42", "value ([0-9]+)", "Found: \\1!", std::string("Found: 42!")},
        // "\@" is group 1, and no result at all when group 1 took no part
        {"b", "(a)?b", "x\\@", std::nullopt},
        {"ab", "(a)?b", "x\\@", std::string("xa")},
        // "\1" of a group that took no part is an empty text, still a result
        {"b", "(a)?b", "\\1", std::string("")},
        {"id=7;", "id=([0-9]);", "\\0", std::string("id=7;")},
        // any other character keeps the backslash; a backslash at the end stays
        {"abc", "b", "\\q\\", std::string("\\q\\")},
        {"abc", "b", "a\\\\\\1", std::string("a\\")},
        // an empty or absent template gives the whole text, not only the match
        {"the whole line", "whole", "", std::string("the whole line")},
        {"the whole line", "whole", nullptr, std::string("the whole line")},
        {"the whole line", "absent", "x", std::nullopt},
        {"the whole line", "(", "x", std::nullopt},
        {"Ten groups", "(T)(e)(n)( )(g)(r)(o)(u)(p)(s)", "\\9\\8\\7\\6\\5\\4\\3\\2\\1", std::string("puorg neT")},
    };
    for (const template_case& c : cases) {
        std::optional<std::string> got = regex_substitute(c.text, c.pattern, c.output_template);
        EXPECT_EQ(c.expected, got) << c.pattern << " / " << (c.output_template ? c.output_template : "(null)");
    }
    EXPECT_EQ(std::nullopt, regex_substitute(nullptr, "a", "x"));
}

TEST(RegexSubstitute, CallerFlags) {
    EXPECT_EQ(std::string("LL"),
              regex_substitute_with_flags("HeLLo", "e(l+)o", REG_EXTENDED | REG_ICASE | REG_NEWLINE, "\\1"));
    EXPECT_EQ(std::nullopt, regex_substitute_with_flags("HeLLo", "e(l+)o", REG_EXTENDED | REG_NEWLINE, "\\1"));
}

TEST(RegexCache, CompilesOncePerPatternAndFlags) {
    unsigned long before = regex_cache_compilations();
    for (int i = 0; i < 5; ++i) ASSERT_NE(nullptr, regex_match("an error", "err(or)?", nullptr));
    EXPECT_EQ(before + 1, regex_cache_compilations());

    // Other flags: compiled again, and the answer follows the flags.
    EXPECT_NE(nullptr, regex_match_with_flags("ERR", "err", REG_EXTENDED | REG_ICASE | REG_NEWLINE, nullptr));
    EXPECT_EQ(nullptr, regex_match("ERR", "err", nullptr));
    EXPECT_EQ(before + 3, regex_cache_compilations());

    // Matching and substitution keep separate caches.
    before = regex_cache_compilations();
    EXPECT_EQ(std::string("or"), regex_substitute("an error", "err(or)?", "\\1"));
    EXPECT_NE(nullptr, regex_match("an error", "erro", nullptr));
    EXPECT_EQ(std::string("or"), regex_substitute("an error", "err(or)?", "\\1"));
    EXPECT_EQ(before + 2, regex_cache_compilations());

    // An empty template compiles without groups (REG_NOSUB): another cache entry.
    before = regex_cache_compilations();
    EXPECT_EQ(std::string("an error"), regex_substitute("an error", "err(or)?", ""));
    EXPECT_EQ(std::string("or"), regex_substitute("an error", "err(or)?", "\\1"));
    EXPECT_EQ(before + 2, regex_cache_compilations());

    // Alternating between two patterns recompiles every time, and each answer is right.
    before = regex_cache_compilations();
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(nullptr, regex_match("abc", "a", nullptr));
        EXPECT_EQ(nullptr, regex_match("abc", "x", nullptr));
    }
    EXPECT_EQ(before + 6, regex_cache_compilations());

    // A pattern that does not compile is forgotten: the next use tries again.
    before = regex_cache_compilations();
    EXPECT_EQ(nullptr, regex_match("abc", "a(", nullptr));
    EXPECT_EQ(nullptr, regex_match("abc", "a(", nullptr));
    EXPECT_EQ(before + 2, regex_cache_compilations());
    // Same bytes: a pattern that differs only after what was cached is another pattern.
    EXPECT_NE(nullptr, regex_match("abc", "ab", nullptr));
    EXPECT_EQ(nullptr, regex_match("abc", "abd", nullptr));
}

TEST(RegexCache, EveryThreadHasItsOwn) {
    ASSERT_NE(nullptr, regex_match("abc", "b+", nullptr));
    unsigned long mine = regex_cache_compilations();
    unsigned long theirs_first = 99;
    unsigned long theirs_after = 99;
    const char* theirs_match = nullptr;
    std::thread other([&] {
        theirs_first = regex_cache_compilations();
        theirs_match = regex_match("xbbx", "b+", nullptr);  // not in this thread's cache yet
        theirs_after = regex_cache_compilations();
    });
    other.join();
    EXPECT_EQ(0u, theirs_first);
    EXPECT_EQ(1u, theirs_after);
    EXPECT_NE(nullptr, theirs_match);
    EXPECT_EQ(mine, regex_cache_compilations());
    ASSERT_NE(nullptr, regex_match("abc", "b+", nullptr));
    EXPECT_EQ(mine, regex_cache_compilations());
}

global_regexp_list errors_list() {
    global_regexp_list list;
    add_global_regexp(list, "errors", "error", EXPR_SUBSTRING, ',', 1);
    add_global_regexp(list, "other", "zzz", EXPR_SUBSTRING, ',', 1);
    add_global_regexp(list, "errors", "debug", EXPR_NO_SUBSTRING, ',', 1);
    return list;
}

struct global_case {
    const char* name;
    std::vector<global_regexp> records;
    const char* pattern;
    const char* text;
    int expected;
};

global_regexp record(const char* name, const char* expression, int type, char delimiter, int case_sensitive) {
    global_regexp r;
    r.name = name;
    r.expression = expression;
    r.expression_type = type;
    r.exp_delimiter = delimiter;
    r.case_sensitive = static_cast<unsigned char>(case_sensitive);
    return r;
}

TEST(GlobalRegexp, ExpressionTypes) {
    const global_case cases[] = {
        {"all of one name must hold", errors_list(), "@errors", "error in x", 0},
        {"a failing record rejects", errors_list(), "@errors", "debug error", -1},
        {"a record of another name is not used", errors_list(), "@errors", "error zzz", 0},
        {"unknown name", errors_list(), "@nothing", "error", -1},
        {"empty list", {}, "@errors", "error", -1},
        {"the name is compared exactly", errors_list(), "@Errors", "error", -1},
        // type 0, and the record's own sensitivity
        {"substring, any case", {record("s", "ERROR", EXPR_SUBSTRING, ',', 0)}, "@s", "an error", 0},
        {"substring, exact", {record("s", "ERROR", EXPR_SUBSTRING, ',', 1)}, "@s", "an error", -1},
        {"substring, bad sensitivity", {record("s", "error", EXPR_SUBSTRING, ',', 2)}, "@s", "an error", -1},
        {"empty substring", {record("s", "", EXPR_SUBSTRING, ',', 1)}, "@s", "anything", 0},
        // type 1
        {"list, empty element", {record("l", "a,,b", EXPR_ANY_SUBSTRING, ',', 1)}, "@l", "xyz", 0},
        {"list, leading delimiter", {record("l", ",a", EXPR_ANY_SUBSTRING, ',', 1)}, "@l", "xyz", 0},
        {"list, trailing delimiter adds nothing", {record("l", "a,", EXPR_ANY_SUBSTRING, ',', 1)}, "@l", "xyz", -1},
        {"list, second element", {record("l", "foo;bar", EXPR_ANY_SUBSTRING, ';', 1)}, "@l", "a bar", 0},
        {"list, none", {record("l", "foo;bar", EXPR_ANY_SUBSTRING, ';', 1)}, "@l", "a baz", -1},
        {"list, any case", {record("l", "foo;BAR", EXPR_ANY_SUBSTRING, ';', 0)}, "@l", "a bar", 0},
        {"list, empty", {record("l", "", EXPR_ANY_SUBSTRING, ',', 1)}, "@l", "xyz", -1},
        {"list, NUL delimiter: one element", {record("l", "a,b", EXPR_ANY_SUBSTRING, '\0', 1)}, "@l", "a", -1},
        {"list, NUL delimiter found", {record("l", "a,b", EXPR_ANY_SUBSTRING, '\0', 1)}, "@l", "xa,bx", 0},
        // type 2
        {"no substring", {record("n", "debug", EXPR_NO_SUBSTRING, ',', 1)}, "@n", "info", 0},
        {"no substring, present", {record("n", "debug", EXPR_NO_SUBSTRING, ',', 0)}, "@n", "DEBUG x", -1},
        {"no substring, bad sensitivity", {record("n", "debug", EXPR_NO_SUBSTRING, ',', 5)}, "@n", "info", -1},
        // types 3 and 4: 0 is case-insensitive, anything else sensitive
        {"regex true", {record("r", "^err[a-z]+$", EXPR_REGEX_TRUE, ',', 1)}, "@r", "error", 0},
        {"regex true, exact case", {record("r", "^err", EXPR_REGEX_TRUE, ',', 5)}, "@r", "ERROR", -1},
        {"regex true, any case", {record("r", "^err", EXPR_REGEX_TRUE, ',', 0)}, "@r", "ERROR", 0},
        {"regex false", {record("r", "debug|trace", EXPR_REGEX_FALSE, ',', 1)}, "@r", "error", 0},
        {"regex false, matching", {record("r", "debug|trace", EXPR_REGEX_FALSE, ',', 1)}, "@r", "a trace", -1},
        {"regex that does not compile", {record("r", "(", EXPR_REGEX_TRUE, ',', 1)}, "@r", "(", -1},
        // an unknown type fails the whole pattern
        {"unknown type",
         {record("u", "a", EXPR_SUBSTRING, ',', 1), record("u", "a", 7, ',', 1)},
         "@u",
         "a",
         -1},
        // plain patterns use the caller's sensitivity
        {"plain regex", {}, "fail(ed|ure)", "a failure", 0},
        {"plain regex, no match", {}, "fail(ed|ure)", "a FAILURE", -1},
        {"empty pattern", {}, "", "anything", 0},
        {"pattern that does not compile", {}, "(", "(", -1},
    };
    for (const global_case& c : cases) {
        EXPECT_EQ(c.expected, regex_match_ex(c.records, c.text, c.pattern, 1)) << c.name;
        std::optional<std::string> result = std::string("stale");
        EXPECT_EQ(c.expected, regex_substitute_ex(c.records, c.text, c.pattern, 1, nullptr, &result)) << c.name;
        if (c.expected == 0) {
            EXPECT_EQ(std::string(c.text), result) << c.name;
        } else {
            EXPECT_EQ(std::nullopt, result) << c.name;
        }
    }
    EXPECT_EQ(0, regex_match_ex({}, "a FAILURE", "fail(ed|ure)", 0));
    EXPECT_EQ(0, regex_match_ex({}, "x", nullptr, 1));
}

TEST(GlobalRegexp, TemplatesWithReferences) {
    global_regexp_list list;
    add_global_regexp(list, "disk", "disk ([a-z]+) full", EXPR_REGEX_TRUE, ',', 1);
    add_global_regexp(list, "disk", "debug", EXPR_NO_SUBSTRING, ',', 1);
    std::optional<std::string> result;
    EXPECT_EQ(0, regex_substitute_ex(list, "disk sda full", "@disk", 1, "device \\1", &result));
    EXPECT_EQ(std::string("device sda"), result);
    EXPECT_EQ(-1, regex_substitute_ex(list, "debug: disk sda full", "@disk", 1, "device \\1", &result));
    EXPECT_EQ(std::nullopt, result);

    // Only the regular-expression records use the template.
    global_regexp_list words;
    add_global_regexp(words, "w", "disk", EXPR_SUBSTRING, ',', 1);
    EXPECT_EQ(0, regex_substitute_ex(words, "disk sda full", "@w", 1, "device \\1", &result));
    EXPECT_EQ(std::string("disk sda full"), result);

    // A plain pattern with a template, and "\@" of a group that took no part.
    EXPECT_EQ(0, regex_substitute_ex({}, "took 35 ms", "([0-9]+) ms", 1, "\\1", &result));
    EXPECT_EQ(std::string("35"), result);
    EXPECT_EQ(-1, regex_substitute_ex({}, "b", "(a)?b", 1, "x\\@", &result));
    EXPECT_EQ(std::nullopt, result);
    // Without an out result, only the answer.
    EXPECT_EQ(0, regex_substitute_ex({}, "b", "(a)?b", 1, "x\\@", nullptr));

    // An empty pattern gives a copy of the text.
    EXPECT_EQ(0, regex_substitute_ex({}, "as it is", "", 1, "\\1", &result));
    EXPECT_EQ(std::string("as it is"), result);
}

TEST(GlobalRegexp, AddCopiesAndClearEmpties) {
    global_regexp_list list;
    char name[] = "mine";
    char expression[] = "x|y";
    add_global_regexp(list, name, expression, EXPR_ANY_SUBSTRING, '|', 0);
    std::strcpy(name, "gone");
    std::strcpy(expression, "zzz");
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ("mine", list[0].name);
    EXPECT_EQ("x|y", list[0].expression);
    EXPECT_EQ(EXPR_ANY_SUBSTRING, list[0].expression_type);
    EXPECT_EQ('|', list[0].exp_delimiter);
    EXPECT_EQ(0, list[0].case_sensitive);
    EXPECT_EQ(0, regex_match_ex(list, "a Y", "@mine", 1));
    clear_global_regexps(list);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(-1, regex_match_ex(list, "a Y", "@mine", 1));
}

}  // namespace

// A scan over many lines at once never passes a line that matches alone: against
// matching each line by itself, over patterns with and without a required literal,
// anchors, word boundaries, classes that take a line feed, and both sensitivities.
TEST(RegexLinesScan, NeverPassesALineThatMatchesAlone) {
    const char* const texts[] = {
        "",
        "no match here\nnor here",
        "first\nan error here\nlast error",
        "errors\nerror\n\nERROR at the end",
        "mistake\n2026 starts a line\nab\nb",
        "timeout 12ms\nERROR then timeout 30ms\nFATAL timeout 7ms and more",
        "\n\n\nx\n",
    };
    const struct {
        const char* pattern;
        int case_sensitive;
    } patterns[] = {
        {"error", 1},   {"error", 0},        {"\\berror\\b", 1},  {"^ERROR", 0},
        {"error$", 1},  {"^$", 1},           {"mistake\\s2026", 1}, {"^.*(ERROR|FATAL).*timeout [0-9]+ms$", 1},
        {"x*", 1},      {"ab|^b$", 1},       {"[0-9]+ms", 1},     {"e(", 1},
    };
    for (const char* text : texts) {
        for (const auto& p : patterns) {
            SCOPED_TRACE(std::string(p.pattern) + " over \"" + text + "\"");
            std::string all(text);
            ptrdiff_t scan = regex_lines_first_match(p.pattern, p.case_sensitive, all.data(), all.size());
            int flags = REG_EXTENDED | REG_NEWLINE | (p.case_sensitive == 0 ? REG_ICASE : 0);
            ptrdiff_t first_matching_line_end = -1;
            for (size_t start = 0; start <= all.size();) {
                size_t end = std::min(all.find('\n', start), all.size());
                std::string line = all.substr(start, end - start);
                if (regex_match_with_flags(line.c_str(), p.pattern, flags, nullptr) != nullptr) {
                    first_matching_line_end = static_cast<ptrdiff_t>(end);
                    break;
                }
                start = end + 1;
            }
            // A scan may stop early (at a match across lines), never late: no line
            // ending before the offset matches.
            if (first_matching_line_end >= 0) {
                ASSERT_LE(0, scan) << "a line matches";
                EXPECT_LE(scan, first_matching_line_end);
            }
            EXPECT_LE(scan, static_cast<ptrdiff_t>(all.size()));
        }
    }
}
