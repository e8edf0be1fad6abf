// The configuration file parser: name=value lines checked against a caller's
// table of parameters, Include of files, directories and file-name patterns,
// and the mandatory check. The first error stops the parse and is returned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

constexpr int CFG_INT = 0;
constexpr int CFG_STRING = 1;
constexpr int CFG_MULTISTRING = 2;
constexpr int CFG_UINT64 = 3;
constexpr int CFG_STRING_LIST = 4;

constexpr int CFG_FILE_REQUIRED = 0;
constexpr int CFG_FILE_OPTIONAL = 1;

constexpr int CFG_NOT_STRICT = 0;
constexpr int CFG_STRICT = 1;

constexpr int PARM_OPT = 0;
constexpr int PARM_MAND = 1;

// A value longer than this is read in pieces, each taken as a line of its own.
constexpr size_t MAX_CFG_LINE_PIECE = 2047;
// The file handed to the parser is depth 1.
constexpr int MAX_INCLUDE_LEVEL = 10;

// The variable a parameter stores into; which alternative fits follows from
// the type: CFG_INT int, CFG_STRING and CFG_STRING_LIST std::optional<string>,
// CFG_MULTISTRING vector<string>, CFG_UINT64 uint64_t.
using cfg_target = std::variant<std::monostate, int*, std::optional<std::string>*, std::vector<std::string>*, uint64_t*>;

struct cfg_line {
    const char* name;  // null ends the table
    cfg_target target;
    int type;
    int mandatory;
    uint64_t min;
    uint64_t max;  // 0: no upper bound
};

// Parses `path` (UTF-8; null reads nothing) against `table`, which ends with a
// record whose name is null. Returns 0, or -1 with the reason in `error` at
// the first error (the caller prints it and ends the process). With
// CFG_FILE_OPTIONAL a top-level file that cannot be opened returns 0 at once,
// without the mandatory check.
int config_parse_file(const char* path, const cfg_line* table, int optional, int strict, std::string* error);

// A problem that a check of a file found: the file and line it is on and the
// message without them, or line 0 and a message that stands alone (a file
// that cannot be opened, a mandatory parameter that is missing).
struct cfg_problem {
    std::string file;
    int line = 0;
    std::string message;
};

// Parses `path` (required) as config_parse_file does, but goes on after each
// problem and collects them all in file order; an Include that fails is a
// problem at its own line. 0 when there is none.
int config_check_file(const char* path, const cfg_line* table, int strict, std::vector<cfg_problem>* problems);

// 0 when `name` matches `pattern`, -1 otherwise. Only "*" is special; letters
// compare without regard to case.
int name_matches_glob(std::string_view name, std::string_view pattern);
