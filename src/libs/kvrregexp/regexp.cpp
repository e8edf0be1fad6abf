// The cached matching and substitution layer and the global regular expressions.
// Both caches are per thread: a compiled expression is never shared by two threads.
#include "kvrregexp/regexp.h"

#include <cstring>
#include <string_view>

#include "kvrbase/per_thread.h"
#include "kvrbase/str.h"

namespace {

struct regex_cache {
    bool valid = false;
    std::string pattern;
    int flags = 0;
    kvr_regex_t compiled;
};

per_thread<regex_cache> match_cache;
per_thread<regex_cache> substitute_cache;
// The scans over many lines at once, so that they leave the others' patterns alone.
per_thread<regex_cache> scan_cache;
thread_local unsigned long compilations = 0;

constexpr int CASE_SENSITIVE_FLAGS = REG_EXTENDED | REG_NEWLINE;
constexpr int CASE_INSENSITIVE_FLAGS = REG_EXTENDED | REG_ICASE | REG_NEWLINE;

int flags_for(int case_sensitive) { return case_sensitive == 0 ? CASE_INSENSITIVE_FLAGS : CASE_SENSITIVE_FLAGS; }

// The cached expression for pattern and flags, compiling it when it is not the last
// one; null when it does not compile (nothing is logged: the search finds nothing).
kvr_regex_t* cached_expression(regex_cache& cache, const char* pattern, int flags) {
    // One pass over the pattern, stopping at the first difference.
    if (cache.valid && cache.flags == flags && std::strcmp(cache.pattern.c_str(), pattern) == 0) {
        return &cache.compiled;
    }
    kvr_regfree(&cache.compiled);
    cache.valid = false;
    cache.pattern.clear();
    ++compilations;
    if (kvr_regcomp(&cache.compiled, pattern, flags) != 0) {
        kvr_regfree(&cache.compiled);
        return nullptr;
    }
    cache.pattern = pattern;
    cache.flags = flags;
    cache.valid = true;
    return &cache.compiled;
}

// The template with its backslash sequences replaced; no value when "\@" names a
// group 1 that took no part in the match.
std::optional<std::string> build_from_template(const char* text, const char* output_template,
                                               const kvr_regmatch_t* groups) {
    std::string out;
    auto append_group = [&](int g) {
        if (groups[g].rm_so < 0 || groups[g].rm_eo < groups[g].rm_so) return false;
        out.append(text + groups[g].rm_so, static_cast<size_t>(groups[g].rm_eo - groups[g].rm_so));
        return true;
    };
    for (const char* p = output_template; *p != '\0'; ++p) {
        if (*p != '\\') {
            out.push_back(*p);
            continue;
        }
        char next = p[1];
        if (next >= '0' && next <= '9') {
            append_group(next - '0');
            ++p;
        } else if (next == '@') {
            if (!append_group(1)) return std::nullopt;
            ++p;
        } else if (next == '\\') {
            out.push_back('\\');
            ++p;
        } else {
            // Any other character (or the end) keeps the backslash; the character after
            // it is then copied as ordinary text by the next round.
            out.push_back('\\');
        }
    }
    return out;
}

// Sensitivity 0 ignores ASCII case, 1 compares exactly, anything else fails. An empty
// search text is found everywhere.
bool substring_found(const char* text, std::string_view search, int case_sensitive) {
    if (search.empty()) return case_sensitive == 0 || case_sensitive == 1;
    std::string needle(search);
    if (case_sensitive == 1) return std::strstr(text, needle.c_str()) != nullptr;
    if (case_sensitive == 0) return find_nocase(text, needle.c_str()) != nullptr;
    return false;
}

bool any_substring_found(const char* text, std::string_view list, int case_sensitive, char delimiter) {
    if (list.empty()) return false;
    // A NUL delimiter is never found, so the whole list is then one element.
    size_t start = 0;
    while (start < list.size()) {
        size_t end = list.find(delimiter, start);
        if (end == std::string_view::npos) end = list.size();
        if (substring_found(text, list.substr(start, end - start), case_sensitive)) return true;
        start = end + 1;
    }
    return false;
}

// One regular-expression check of regex_substitute_ex: with a result, the substitution
// decides; without, whether it matches.
bool regex_holds(const char* text, const char* pattern, int case_sensitive, const char* output_template,
                 std::optional<std::string>* result) {
    int flags = flags_for(case_sensitive);
    if (result == nullptr) return regex_match_with_flags(text, pattern, flags, nullptr) != nullptr;
    *result = regex_substitute_with_flags(text, pattern, flags, output_template);
    return result->has_value();
}

// -1 when a record is not satisfied or has an unknown type, 0 when all are (or would be:
// the caller checks that one had the name).
int evaluate_global(const global_regexp& record, const char* text, const char* output_template,
                    std::optional<std::string>* result) {
    switch (record.expression_type) {
    case EXPR_SUBSTRING:
        return substring_found(text, record.expression, record.case_sensitive) ? 0 : -1;
    case EXPR_ANY_SUBSTRING:
        return any_substring_found(text, record.expression, record.case_sensitive, record.exp_delimiter) ? 0 : -1;
    case EXPR_NO_SUBSTRING:
        if (record.case_sensitive != 0 && record.case_sensitive != 1) return -1;
        return substring_found(text, record.expression, record.case_sensitive) ? -1 : 0;
    case EXPR_REGEX_TRUE:
        return regex_holds(text, record.expression.c_str(), record.case_sensitive, output_template, result) ? 0
                                                                                                             : -1;
    case EXPR_REGEX_FALSE:
        return regex_match_with_flags(text, record.expression.c_str(), flags_for(record.case_sensitive), nullptr)
                       ? -1
                       : 0;
    default:
        return -1;
    }
}

}  // namespace

const char* regex_match(const char* text, const char* pattern, size_t* length) {
    return regex_match_with_flags(text, pattern, CASE_SENSITIVE_FLAGS, length);
}

const char* regex_match_with_flags(const char* text, const char* pattern, int flags, size_t* length) {
    if (length != nullptr) *length = 0;
    if (text == nullptr || pattern == nullptr) return nullptr;
    kvr_regex_t* re = cached_expression(match_cache.get(), pattern, flags);
    if (re == nullptr) return nullptr;
    kvr_regmatch_t match[1];
    if (kvr_regexec(re, text, 1, match, 0) != 0) return nullptr;
    if (length != nullptr) *length = static_cast<size_t>(match[0].rm_eo - match[0].rm_so);
    return text + match[0].rm_so;
}

std::optional<std::string> regex_substitute(const char* text, const char* pattern, const char* output_template) {
    return regex_substitute_with_flags(text, pattern, CASE_SENSITIVE_FLAGS, output_template);
}

std::optional<std::string> regex_substitute_with_flags(const char* text, const char* pattern, int flags,
                                                       const char* output_template) {
    if (text == nullptr || pattern == nullptr) return std::nullopt;
    bool whole_text = output_template == nullptr || *output_template == '\0';
    if (whole_text) flags |= REG_NOSUB;
    kvr_regex_t* re = cached_expression(substitute_cache.get(), pattern, flags);
    if (re == nullptr) return std::nullopt;
    if (whole_text) {
        // Only whether it matches: no slots, which spares the engine its later scans.
        if (kvr_regexec(re, text, 0, nullptr, 0) != 0) return std::nullopt;
        return std::string(text);
    }
    kvr_regmatch_t groups[KVR_REGEX_MAX_MATCHES];
    if (kvr_regexec(re, text, KVR_REGEX_MAX_MATCHES, groups, 0) != 0) return std::nullopt;
    return build_from_template(text, output_template, groups);
}

void add_global_regexp(global_regexp_list& list, const char* name, const char* expression, int expression_type,
                       char delimiter, int case_sensitive) {
    global_regexp record;
    record.name = name != nullptr ? name : "";
    record.expression = expression != nullptr ? expression : "";
    record.expression_type = expression_type;
    record.exp_delimiter = delimiter;
    record.case_sensitive = static_cast<unsigned char>(case_sensitive);
    list.push_back(std::move(record));
}

void clear_global_regexps(global_regexp_list& list) { list.clear(); }

int regex_match_ex(const global_regexp_list& list, const char* text, const char* pattern, int case_sensitive) {
    return regex_substitute_ex(list, text, pattern, case_sensitive, nullptr, nullptr);
}

int regex_substitute_ex(const global_regexp_list& list, const char* text, const char* pattern, int case_sensitive,
                        const char* output_template, std::optional<std::string>* result) {
    if (result != nullptr) result->reset();
    if (text == nullptr) text = "";
    int rc = 0;
    if (pattern == nullptr || *pattern == '\0') {
        rc = 0;
    } else if (*pattern != '@') {
        rc = regex_holds(text, pattern, case_sensitive, output_template, result) ? 0 : -1;
    } else {
        // All records of the name must hold; a name that no record carries fails.
        std::string_view name(pattern + 1);
        bool found = false;
        rc = -1;
        for (const global_regexp& record : list) {
            if (record.name != name) continue;
            found = true;
            rc = evaluate_global(record, text, output_template, result);
            if (rc != 0) break;
        }
        if (!found) rc = -1;
    }
    if (rc != 0) {
        if (result != nullptr) result->reset();
        return -1;
    }
    if (result != nullptr && !result->has_value()) *result = std::string(text);
    return 0;
}

ptrdiff_t regex_lines_first_match(const char* pattern, int case_sensitive, const char* text, size_t length) {
    if (pattern == nullptr || text == nullptr) return 0;
    kvr_regex_t* re = cached_expression(scan_cache.get(), pattern, flags_for(case_sensitive) | REG_NOSUB);
    if (re == nullptr) return -1;
    return kvr_regex_lines_first_end(re, text, length);
}

unsigned long regex_cache_compilations() { return compilations; }
