// Regular expressions as the items use them: a per-thread cache of the last compiled
// pattern for matching and one for substitution, the output templates, and the global
// regular expressions that the server sends and patterns name with "@".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "kvrregexp/regex_engine.h"

constexpr int EXPR_SUBSTRING = 0;
constexpr int EXPR_ANY_SUBSTRING = 1;
constexpr int EXPR_NO_SUBSTRING = 2;
constexpr int EXPR_REGEX_TRUE = 3;
constexpr int EXPR_REGEX_FALSE = 4;

struct global_regexp {
    std::string name;
    std::string expression;
    int expression_type = EXPR_SUBSTRING;
    char exp_delimiter = '\0';
    unsigned char case_sensitive = 1;
};

// Kept per active checks thread, in the order the server sent the records.
using global_regexp_list = std::vector<global_regexp>;

// Case-sensitive search (REG_EXTENDED | REG_NEWLINE): the start of the first match in
// text, or null (no match, null text, or a pattern that does not compile). `length`,
// when given, receives the match length (0 when nothing matched).
const char* regex_match(const char* text, const char* pattern, size_t* length);
const char* regex_match_with_flags(const char* text, const char* pattern, int flags, size_t* length);

// Case-sensitive search; on a match the value built from the template (a copy of the
// whole text when the template is null or empty), otherwise no value.
std::optional<std::string> regex_substitute(const char* text, const char* pattern, const char* output_template);
std::optional<std::string> regex_substitute_with_flags(const char* text, const char* pattern, int flags,
                                                       const char* output_template);

void add_global_regexp(global_regexp_list& list, const char* name, const char* expression, int expression_type,
                       char delimiter, int case_sensitive);
void clear_global_regexps(global_regexp_list& list);

// 0 when the text satisfies the pattern (a regular expression, or "@name" for the
// global expressions of that name), -1 when it does not.
int regex_match_ex(const global_regexp_list& list, const char* text, const char* pattern, int case_sensitive);
// The same; on 0 and with `result` given, *result holds the value built from the
// template (or a copy of the text); on -1 it holds no value.
int regex_substitute_ex(const global_regexp_list& list, const char* text, const char* pattern, int case_sensitive,
                        const char* output_template, std::optional<std::string>* result);

// Over text[0, length) taken as lines split at "\n", each matched alone as
// regex_match_with_flags would with the sensitivity: -1 when none matches (or the
// pattern does not compile), else an offset such that no line ending before it
// matches. What lies past the length is not read.
ptrdiff_t regex_lines_first_match(const char* pattern, int case_sensitive, const char* text, size_t length);

// How many patterns this thread's caches have compiled so far: what shows that a
// repeated pattern is compiled once.
unsigned long regex_cache_compilations();
