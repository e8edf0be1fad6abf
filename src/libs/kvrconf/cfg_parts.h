// The pieces of the configuration parser that return instead of exiting: line
// splitting, value conversion, Include splitting and the whole walk over a
// replaceable file system, so that each rule can be checked on its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvrconf/cfg.h"

// How paths are written: Windows uses backslashes and drive letters, POSIX
// systems "/" with "/" as the root.
enum class cfg_path_style { windows, posix };

// What the parser needs of the file system. The native one is the real thing;
// tests put an invented tree behind the same calls.
class cfg_file_system {
public:
    virtual ~cfg_file_system() = default;
    virtual cfg_path_style style() const = 0;
    // 0 and the whole contents (text mode where the platform has one), or -1
    // and the system's reason in `reason`.
    virtual int read_file(const std::string& path, std::string* contents, std::string* reason) const = 0;
    // 0 and whether the path names a directory, or -1 and the reason.
    virtual int path_status(const std::string& path, bool* is_directory, std::string* reason) const = 0;
    // 0 and the names of the entries that are not directories, in the order
    // the file system lists them, or -1 and the reason.
    virtual int list_files(const std::string& path, std::vector<std::string>* names, std::string* reason) const = 0;
};

const cfg_file_system& native_cfg_file_system();

// The next piece of `contents` from `*position`, as fgets with a 2048-byte
// buffer reads it: up to and including a line feed, at most 2047 bytes.
// False when nothing is left.
bool next_line_piece(std::string_view contents, size_t* position, std::string_view* piece);

enum class cfg_line_kind { skip, entry, not_utf8, no_equals };

// Trims one piece; `line` receives the trimmed text, and for an entry `name`
// and `value` the two sides of the first "=".
cfg_line_kind split_config_line(std::string_view piece, std::string* line, std::string* name, std::string* value);

// Stores `value` into the record's target by its type; -1 for a number that
// does not parse or lies outside the record's range.
int set_cfg_value(const cfg_line& entry, const std::string& value);

// The base path and the optional pattern of an Include value; -1 with the
// message in `error`.
int split_include_value(std::string_view value, cfg_path_style style, std::string* base,
                        std::optional<std::string>* pattern, std::string* error);

// -1 with a message when a record's target does not fit its type.
int check_cfg_table(const cfg_line* table, std::string* error);

// The whole parse with the messages returned instead of printed: 0, or -1
// with the one message that config_parse_file prints before it exits.
int parse_config(const char* path, const cfg_line* table, int optional, int strict, const cfg_file_system& files,
                 std::string* error);

// config_check_file over `files`.
int check_config(const char* path, const cfg_line* table, int strict, const cfg_file_system& files,
                 std::vector<cfg_problem>* problems);
