// The configuration parser over an invented file tree: the input's first byte
// picks the flags and the path style, the rest is split at NUL bytes into the
// main file and the files of one directory, so Include of a file, a directory
// and a pattern all get exercised. The table holds one parameter of each type.
// With the first byte's top bit set the rest is a file name, a NUL and an
// Include pattern instead, matched against the C library's fnmatch.
#include <fnmatch.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "kvrconf/cfg.h"
#include "kvrconf/cfg_parts.h"

namespace {

class memory_files final : public cfg_file_system {
public:
    explicit memory_files(cfg_path_style style) : style_(style) {}
    std::map<std::string, std::string> files;
    std::map<std::string, std::vector<std::string>> directories;

    cfg_path_style style() const override { return style_; }
    int read_file(const std::string& path, std::string* contents, std::string* reason) const override {
        auto it = files.find(path);
        if (it == files.end()) {
            *reason = "[2] No such file or directory";
            return -1;
        }
        *contents = it->second;
        return 0;
    }
    int path_status(const std::string& path, bool* is_directory, std::string* reason) const override {
        *is_directory = directories.count(path) != 0;
        if (*is_directory || files.count(path) != 0) return 0;
        *reason = "[2] No such file or directory";
        return -1;
    }
    int list_files(const std::string& path, std::vector<std::string>* names, std::string* reason) const override {
        auto it = directories.find(path);
        if (it == directories.end()) {
            *reason = "[20] Not a directory";
            return -1;
        }
        *names = it->second;
        return 0;
    }

private:
    cfg_path_style style_;
};

void check_text(const std::string& value, const char* parameter) {
    FUZZ_CHECK(value.find('\n') == std::string::npos, "line feed in the value of %s: [%s]", parameter, value.c_str());
}

// Include patterns know only "*", and letters match in either case: fnmatch
// with FNM_CASEFOLD says the same for names and patterns without its other
// special characters.
void check_glob(const char* rest, size_t size) {
    const size_t name_size = strnlen(rest, size);
    if (name_size == size) return;
    const std::string name(rest, name_size);
    const std::string pattern(rest + name_size + 1, strnlen(rest + name_size + 1, size - name_size - 1));
    for (const std::string* s : {&name, &pattern})
        if (s->find_first_of("?[]\\") != std::string::npos) return;
    const int expected = fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD) == 0 ? 0 : -1;
    FUZZ_CHECK(name_matches_glob(name, pattern) == expected, "name [%s] pattern [%s]: fnmatch says %s", name.c_str(),
               pattern.c_str(), expected == 0 ? "match" : "no match");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    if (mode & 0x80) {
        check_glob(reinterpret_cast<const char*>(data + 1), size - 1);
        return 0;
    }
    const int strict = (mode & 1) ? CFG_STRICT : CFG_NOT_STRICT;
    const int optional = (mode & 2) ? CFG_FILE_OPTIONAL : CFG_FILE_REQUIRED;
    const bool windows = (mode & 4) != 0;
    const bool mandatory = (mode & 8) != 0;

    memory_files files(windows ? cfg_path_style::windows : cfg_path_style::posix);
    const std::string root = windows ? "C:\\" : "/";
    const std::string dir = root + "d";
    const std::string sep = windows ? "\\" : "/";
    std::vector<std::string> pieces(1);
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == '\0' && pieces.size() < 6) {
            pieces.emplace_back();
        } else {
            pieces.back() += static_cast<char>(data[i]);
        }
    }
    const std::string main_path = root + "a.conf";
    files.files[main_path] = pieces[0];
    std::vector<std::string>& listing = files.directories[dir];
    for (size_t i = 1; i < pieces.size(); ++i) {
        const std::string name = std::to_string(i) + (i % 2 ? ".conf" : ".txt");
        files.files[dir + sep + name] = pieces[i];
        listing.push_back(name);
    }
    files.directories[root];  // the root lists no files but is a directory

    int number = 0;
    uint64_t big = 0;
    std::optional<std::string> text, list;
    std::vector<std::string> many;
    const cfg_line table[] = {
        {"Number", &number, CFG_INT, mandatory ? PARM_MAND : PARM_OPT, 1, 1000},
        {"Big", &big, CFG_UINT64, PARM_OPT, 1024, 1099511627776ULL},
        {"Text", &text, CFG_STRING, mandatory ? PARM_MAND : PARM_OPT, 0, 0},
        {"List", &list, CFG_STRING_LIST, PARM_OPT, 0, 0},
        {"Many", &many, CFG_MULTISTRING, PARM_OPT, 0, 0},
        {nullptr, std::monostate{}, 0, 0, 0, 0},
    };

    std::string error;
    const int rc = parse_config(main_path.c_str(), table, optional, strict, files, &error);
    FUZZ_CHECK(rc == 0 || rc == -1, "result %d", rc);
    if (rc != 0) {
        FUZZ_CHECK(!error.empty(), "a failure without a message");
        return 0;
    }
    FUZZ_CHECK(number == 0 || (number >= 1 && number <= 1000), "Number %d outside its range", number);
    FUZZ_CHECK(big == 0 || (big >= 1024 && big <= 1099511627776ULL), "Big %llu outside its range",
               static_cast<unsigned long long>(big));
    if (mandatory) FUZZ_CHECK(number != 0 && text.has_value(), "a mandatory parameter missing after success");
    if (text) check_text(*text, "Text");
    if (list) {
        check_text(*list, "List");
        for (const char* blank : {", ", " ,", ",\t", "\t,"})
            FUZZ_CHECK(list->find(blank) == std::string::npos, "blanks around a comma in List: [%s]", list->c_str());
    }
    for (const std::string& value : many) check_text(value, "Many");
    return 0;
}
