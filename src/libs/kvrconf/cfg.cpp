// The portable part of the configuration parser: the walk over files and
// includes, the line rules, value conversion and the mandatory check. Only
// reading, status and directory listing come from the platform's file.
#include "kvrconf/cfg.h"

#include <cctype>
#include <climits>

#include "kvrbase/common.h"
#include "kvrbase/str.h"
#include "kvrbase/utf8.h"
#include "kvrcommon/numbers.h"
#include "kvrconf/cfg_parts.h"
#include "kvrlog/log.h"

namespace {

char separator_of(cfg_path_style style) { return style == cfg_path_style::windows ? '\\' : '/'; }

bool target_fits(const cfg_line& entry) {
    switch (entry.type) {
        case CFG_INT: return std::holds_alternative<int*>(entry.target) && std::get<int*>(entry.target);
        case CFG_STRING:
        case CFG_STRING_LIST:
            return std::holds_alternative<std::optional<std::string>*>(entry.target) &&
                   std::get<std::optional<std::string>*>(entry.target);
        case CFG_MULTISTRING:
            return std::holds_alternative<std::vector<std::string>*>(entry.target) &&
                   std::get<std::vector<std::string>*>(entry.target);
        case CFG_UINT64: return std::holds_alternative<uint64_t*>(entry.target) && std::get<uint64_t*>(entry.target);
        default: return false;
    }
}

int parse_number(const cfg_line& entry, const std::string& value, uint64_t* number) {
    if (str_to_uint64_suffixed(value, "KMGT", number) != 0) return FAIL;
    if (*number < entry.min || (entry.max != 0 && *number > entry.max)) return FAIL;
    return SUCCEED;
}

// What a number must be for the record, for the message of a wrong value.
std::string allowed_numbers(const cfg_line& entry) {
    uint64_t max = entry.max;
    if (entry.type == CFG_INT && (max == 0 || max > static_cast<uint64_t>(INT_MAX))) max = INT_MAX;
    if (max == 0) return format_string("a number of at least %llu", static_cast<unsigned long long>(entry.min));
    return format_string("a number from %llu to %llu", static_cast<unsigned long long>(entry.min),
                         static_cast<unsigned long long>(max));
}

// Where an Include was met, for the problems of the files it names.
struct include_site {
    const std::string* file;
    int line;
};

// One parse: the caller's table and flags, the file system, and either the
// first error (a plain parse stops there) or every problem (a check goes on
// after each one).
class config_walk {
public:
    config_walk(const cfg_line* table, int strict, const cfg_file_system& files, std::string* error,
                std::vector<cfg_problem>* problems = nullptr)
        : table_(table), strict_(strict), files_(files), error_(error), problems_(problems) {}

    // 0, or -1 with the error set. `skipped` tells that an optional top-level
    // file could not be opened. `site` is the Include that names the file.
    int parse_file(const std::string& path, int depth, int optional, bool* skipped, const include_site* site);
    int check_mandatory(const std::string& path);

private:
    int take_line(const std::string& path, int line_number, std::string_view piece, int depth);
    int include(const std::string& value, int depth, const include_site& site);
    int include_directory(const std::string& base, const std::optional<std::string>& pattern, int depth,
                          const include_site& site);
    // A plain parse keeps `message` and fails; a check records the problem at
    // `file`:`line` with `located` (the message without its place) and goes
    // on. Line 0 places nothing: the message stands alone.
    int problem(const std::string& file, int line, std::string located, std::string message);
    int problem_at(const include_site* site, const std::string& message) {
        return site != nullptr ? problem(*site->file, site->line, message, message) : problem("", 0, message, message);
    }

    const cfg_line* table_;
    int strict_;
    const cfg_file_system& files_;
    std::string* error_;
    std::vector<cfg_problem>* problems_;
};

int config_walk::problem(const std::string& file, int line, std::string located, std::string message) {
    if (problems_ != nullptr) {
        cfg_problem found{file, line, line > 0 ? std::move(located) : std::move(message)};
        // A file included again on the way down (a recursion) repeats its problems.
        for (const cfg_problem& known : *problems_)
            if (known.file == found.file && known.line == found.line && known.message == found.message) return SUCCEED;
        problems_->push_back(std::move(found));
        return SUCCEED;
    }
    *error_ = std::move(message);
    return FAIL;
}

int config_walk::parse_file(const std::string& path, int depth, int optional, bool* skipped,
                            const include_site* site) {
    if (depth > MAX_INCLUDE_LEVEL)
        return problem_at(site, format_string("Recursion detected! Skipped processing of '%s'.", path.c_str()));
    std::string contents, reason;
    if (files_.read_file(path, &contents, &reason) != 0) {
        if (depth == 1 && optional == CFG_FILE_OPTIONAL) {
            *skipped = true;
            return SUCCEED;
        }
        return problem_at(site, format_string("cannot open config file [%s]: %s", path.c_str(), reason.c_str()));
    }
    size_t position = 0;
    std::string_view piece;
    for (int line_number = 1; next_line_piece(contents, &position, &piece); ++line_number) {
        if (take_line(path, line_number, piece, depth) != SUCCEED) return FAIL;
    }
    return SUCCEED;
}

int config_walk::take_line(const std::string& path, int line_number, std::string_view piece, int depth) {
    std::string line, name, value;
    switch (split_config_line(piece, &line, &name, &value)) {
        case cfg_line_kind::skip: return SUCCEED;
        case cfg_line_kind::not_utf8:
            return problem(path, line_number, format_string("non-UTF-8 character (%s)", line.c_str()),
                           format_string("non-UTF-8 character at line %d (%s) in config file [%s]", line_number,
                                         line.c_str(), path.c_str()));
        case cfg_line_kind::no_equals:
            return problem(
                path, line_number,
                format_string("invalid entry [%s] (not following \"parameter=value\" notation)", line.c_str()),
                format_string(
                    "invalid entry [%s] (not following \"parameter=value\" notation) in config file [%s], line %d",
                    line.c_str(), path.c_str(), line_number));
        case cfg_line_kind::entry: break;
    }
    log_write(LOG_LEVEL_DEBUG, "cfg: para: [%s] val [%s]", name.c_str(), value.c_str());

    if (name == "Include") return include(value, depth, include_site{&path, line_number});

    bool known = false;
    for (const cfg_line* entry = table_; entry->name != nullptr; ++entry) {
        if (name != entry->name) continue;
        known = true;
        log_write(LOG_LEVEL_DEBUG, "accepted configuration parameter: '%s' = '%s'", name.c_str(), value.c_str());
        if (set_cfg_value(*entry, value) != SUCCEED) {
            std::string why = format_string("\"%s\" is not %s", value.c_str(), allowed_numbers(*entry).c_str());
            return problem(path, line_number, format_string("wrong value of [%s]: %s", name.c_str(), why.c_str()),
                           format_string("wrong value of [%s] in config file [%s], line %d: %s", name.c_str(),
                                         path.c_str(), line_number, why.c_str()));
        }
    }
    if (!known && strict_ == CFG_STRICT) {
        return problem(path, line_number, format_string("unknown parameter [%s]", name.c_str()),
                       format_string("unknown parameter [%s] in config file [%s], line %d", name.c_str(),
                                     path.c_str(), line_number));
    }
    return SUCCEED;
}

int config_walk::include(const std::string& value, int depth, const include_site& site) {
    std::string base, error;
    std::optional<std::string> pattern;
    if (split_include_value(value, files_.style(), &base, &pattern, &error) != SUCCEED)
        return problem_at(&site, error);

    bool is_directory = false;
    std::string reason;
    if (files_.path_status(base, &is_directory, &reason) != 0)
        return problem_at(&site, format_string("%s: %s", base.c_str(), reason.c_str()));
    if (is_directory) return include_directory(base, pattern, depth, site);
    if (pattern) return problem_at(&site, format_string("%s: base path is not a directory", value.c_str()));
    bool skipped = false;
    return parse_file(base, depth + 1, CFG_FILE_REQUIRED, &skipped, &site);
}

int config_walk::include_directory(const std::string& base, const std::optional<std::string>& pattern, int depth,
                                   const include_site& site) {
    std::vector<std::string> names;
    std::string reason;
    // Ending the process here without a word would leave the administrator
    // guessing which Include stopped the agent.
    if (files_.list_files(base, &names, &reason) != 0)
        return problem_at(&site,
                          format_string("cannot list directory [%s] for Include: %s", base.c_str(), reason.c_str()));
    const char separator = separator_of(files_.style());
    for (const std::string& name : names) {
        if (pattern && name_matches_glob(name, *pattern) != 0) continue;
        std::string path = base;
        // A root ("/", "C:\") already ends with its separator.
        if (path.empty() || path.back() != separator) path += separator;
        path += name;
        bool skipped = false;
        if (parse_file(path, depth + 1, CFG_FILE_REQUIRED, &skipped, &site) != SUCCEED) return FAIL;
    }
    return SUCCEED;
}

int config_walk::check_mandatory(const std::string& path) {
    for (const cfg_line* entry = table_; entry->name != nullptr; ++entry) {
        if (entry->mandatory != PARM_MAND) continue;
        bool missing = false;
        switch (entry->type) {
            case CFG_INT: missing = *std::get<int*>(entry->target) == 0; break;
            case CFG_STRING:
            case CFG_STRING_LIST: missing = !std::get<std::optional<std::string>*>(entry->target)->has_value(); break;
            default: break;
        }
        if (missing) {
            if (problem(path, 0, "", format_string("missing mandatory parameter [%s] in config file [%s]", entry->name,
                                                   path.c_str())) != SUCCEED)
                return FAIL;
        }
    }
    return SUCCEED;
}

}  // namespace

bool next_line_piece(std::string_view contents, size_t* position, std::string_view* piece) {
    if (*position >= contents.size()) return false;
    std::string_view rest = contents.substr(*position);
    size_t length = rest.find('\n');
    length = length == std::string_view::npos ? rest.size() : length + 1;
    if (length > MAX_CFG_LINE_PIECE) length = MAX_CFG_LINE_PIECE;
    *piece = rest.substr(0, length);
    *position += length;
    return true;
}

cfg_line_kind split_config_line(std::string_view piece, std::string* line, std::string* name, std::string* value) {
    *line = std::string(piece);
    trim_left(*line, " \t");
    trim_right(*line, " \t\r\n");
    if (line->empty() || (*line)[0] == '#') return cfg_line_kind::skip;
    if (is_valid_utf8(*line) != 0) return cfg_line_kind::not_utf8;
    size_t equals = line->find('=');
    if (equals == std::string::npos) return cfg_line_kind::no_equals;
    *name = line->substr(0, equals);
    trim_right(*name, " \t\r\n");
    *value = line->substr(equals + 1);
    trim_left(*value, " \t");
    return cfg_line_kind::entry;
}

int set_cfg_value(const cfg_line& entry, const std::string& value) {
    if (!target_fits(entry)) return FAIL;
    uint64_t number = 0;
    switch (entry.type) {
        case CFG_INT:
            // The target holds 32 bits: a larger number would change on the way in.
            if (parse_number(entry, value, &number) != SUCCEED || number > static_cast<uint64_t>(INT_MAX)) return FAIL;
            *std::get<int*>(entry.target) = static_cast<int>(number);
            return SUCCEED;
        case CFG_UINT64:
            if (parse_number(entry, value, &number) != SUCCEED) return FAIL;
            *std::get<uint64_t*>(entry.target) = number;
            return SUCCEED;
        case CFG_STRING: *std::get<std::optional<std::string>*>(entry.target) = value; return SUCCEED;
        case CFG_STRING_LIST: {
            std::string list = value;
            trim_list_blanks(list, ',');
            *std::get<std::optional<std::string>*>(entry.target) = std::move(list);
            return SUCCEED;
        }
        case CFG_MULTISTRING: std::get<std::vector<std::string>*>(entry.target)->push_back(value); return SUCCEED;
        default: return FAIL;
    }
}

int split_include_value(std::string_view value, cfg_path_style style, std::string* base,
                        std::optional<std::string>* pattern, std::string* error) {
    const char separator = separator_of(style);
    const std::string separators(1, separator);
    pattern->reset();
    size_t star = value.find('*');
    if (star == std::string_view::npos) {
        *base = std::string(value);
        if (trim_right(*base, separators) > 0) *pattern = "*";
    } else {
        if (value.find(separator, star) != std::string_view::npos) {
            *error = format_string("%.*s: glob pattern should be the last component of the path",
                                   static_cast<int>(value.size()), value.data());
            return FAIL;
        }
        size_t last = value.rfind(separator, star);
        if (last == std::string_view::npos) {
            *error = format_string("%.*s: path should be absolute", static_cast<int>(value.size()), value.data());
            return FAIL;
        }
        *pattern = std::string(value.substr(last + 1));
        *base = std::string(value.substr(0, last));
        trim_right(*base, separators);
    }
    // Removing the separators must not turn a root into something else: "C:"
    // is the drive's current directory and "" no path at all.
    if (style == cfg_path_style::windows) {
        if (base->size() == 2 && std::isalpha(static_cast<unsigned char>((*base)[0])) && (*base)[1] == ':' &&
            value.size() > 2 && value[2] == '\\')
            *base += '\\';
    } else if (base->empty() && !value.empty() && value[0] == '/') {
        *base = "/";
    }
    return SUCCEED;
}

int check_cfg_table(const cfg_line* table, std::string* error) {
    for (const cfg_line* entry = table; entry->name != nullptr; ++entry) {
        if (!target_fits(*entry)) {
            *error = format_string("configuration parameter [%s]: the variable does not fit type %d", entry->name,
                                   entry->type);
            return FAIL;
        }
    }
    return SUCCEED;
}

int parse_config(const char* path, const cfg_line* table, int optional, int strict, const cfg_file_system& files,
                 std::string* error) {
    if (check_cfg_table(table, error) != SUCCEED) return FAIL;
    config_walk walk(table, strict, files, error);
    std::string top = path != nullptr ? path : "";
    if (path != nullptr) {
        bool skipped = false;
        if (walk.parse_file(top, 1, optional, &skipped, nullptr) != SUCCEED) return FAIL;
        if (skipped) return SUCCEED;
    }
    return walk.check_mandatory(top);
}

int check_config(const char* path, const cfg_line* table, int strict, const cfg_file_system& files,
                 std::vector<cfg_problem>* problems) {
    problems->clear();
    std::string error;
    if (check_cfg_table(table, &error) != SUCCEED) {
        problems->push_back({"", 0, error});
        return FAIL;
    }
    config_walk walk(table, strict, files, &error, problems);
    std::string top = path != nullptr ? path : "";
    bool skipped = false;
    if (path != nullptr) walk.parse_file(top, 1, CFG_FILE_REQUIRED, &skipped, nullptr);
    // Values that did not parse leave their defaults: a mandatory one would be
    // reported twice.
    if (problems->empty()) walk.check_mandatory(top);
    return problems->empty() ? SUCCEED : FAIL;
}

int config_check_file(const char* path, const cfg_line* table, int strict, std::vector<cfg_problem>* problems) {
    return check_config(path, table, strict, native_cfg_file_system(), problems);
}

int config_parse_file(const char* path, const cfg_line* table, int optional, int strict, std::string* error) {
    return parse_config(path, table, optional, strict, native_cfg_file_system(), error);
}

int name_matches_glob(std::string_view name, std::string_view pattern) {
    auto same = [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    };
    auto equal_nocase = [&](std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (!same(a[i], b[i])) return false;
        return true;
    };
    size_t p = 0, n = 0;
    while (p < pattern.size()) {
        const bool leading = p == 0 && pattern[0] != '*';
        while (p < pattern.size() && pattern[p] == '*') ++p;
        size_t end = pattern.find('*', p);
        if (end == std::string_view::npos) end = pattern.size();
        std::string_view run = pattern.substr(p, end - p);
        std::string_view rest = name.substr(n);
        if (leading) {
            if (rest.size() < run.size() || !equal_nocase(rest.substr(0, run.size()), run)) return FAIL;
            n += run.size();
            p = end;
            continue;
        }
        if (end == pattern.size()) {
            return rest.size() >= run.size() && equal_nocase(rest.substr(rest.size() - run.size()), run) ? SUCCEED
                                                                                                       : FAIL;
        }
        size_t found = std::string_view::npos;
        for (size_t i = 0; i + run.size() <= rest.size(); ++i) {
            if (equal_nocase(rest.substr(i, run.size()), run)) {
                found = i;
                break;
            }
        }
        if (found == std::string_view::npos) return FAIL;
        n += found + run.size();
        p = end;
    }
    return n == name.size() ? SUCCEED : FAIL;
}
