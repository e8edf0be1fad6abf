// The configuration parser: name patterns, line pieces, line rules, values by
// type, Include splitting in both path styles, the walk over files and
// directories (depth limit, mandatory check, messages) and the native files.
#include "kvrconf/cfg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "kvrconf/cfg_parts.h"
#include "kvrconf/fake_files.h"

namespace {

// ---------------------------------------------------------------- patterns

struct glob_case {
    const char* name;
    const char* pattern;
    int expected;
};

TEST(NameMatchesGlob, FollowsTheStarRules) {
    const glob_case cases[] = {
        {"a.conf", "*", 0},
        {"", "*", 0},
        {"A.CONF", "*.conf", 0},
        {".conf", "*.conf", 0},
        {"conf", "*.conf", -1},
        {"a.conf.bak", "*.conf", -1},
        {"Agent.ini", "ag*", 0},
        {"xagent.ini", "ag*", -1},
        {"abc", "abc", 0},
        {"ABC", "abc", 0},
        {"abcd", "abc", -1},
        {"xabc", "abc", -1},
        {"", "", 0},
        {"a", "", -1},
        {"abxcd", "ab*cd", 0},
        {"abcd", "ab*cd", 0},
        {"abc", "ab*bc", -1},  // the two runs may not share characters
        {"a1b2c", "a*b*c", 0},
        {"acb", "a*b*c", -1},
        {"aXbXc", "*x*", 0},
        {"abc", "*x*", -1},
        {"abc", "**", 0},
        {"ab", "a**b", 0},
        {"kelvor.d.conf", "*.d.*", 0},
        {"zz.conf", "z*z*.conf", 0},
        {"z.conf", "z*z*.conf", -1},
        {"zaz.conf", "z*z*.conf", 0},
    };
    for (const glob_case& c : cases)
        EXPECT_EQ(c.expected, name_matches_glob(c.name, c.pattern)) << c.name << " ~ " << c.pattern;
}

// ---------------------------------------------------------------- pieces

std::vector<std::string> pieces_of(const std::string& contents) {
    std::vector<std::string> out;
    size_t position = 0;
    std::string_view piece;
    while (next_line_piece(contents, &position, &piece)) out.emplace_back(piece);
    return out;
}

TEST(NextLinePiece, CutsLinesAt2047Bytes) {
    const std::string x2047(2047, 'x');
    struct piece_case {
        std::string contents;
        std::vector<std::string> pieces;
    } cases[] = {
        {"", {}},
        {"a\nb", {"a\n", "b"}},
        {"a\r\nb\n", {"a\r\n", "b\n"}},
        {"\n\n", {"\n", "\n"}},
        {x2047 + "\n", {x2047, "\n"}},
        {x2047 + "x", {x2047, "x"}},
        {std::string(5000, 'y') + "\nz", {std::string(2047, 'y'), std::string(2047, 'y'), std::string(906, 'y') + "\n", "z"}},
    };
    for (const piece_case& c : cases) EXPECT_EQ(c.pieces, pieces_of(c.contents)) << c.contents.size();
}

// ---------------------------------------------------------------- lines

TEST(SplitConfigLine, TrimsAndSplitsAtTheFirstEquals) {
    struct line_case {
        const char* piece;
        cfg_line_kind kind;
        const char* line;
        const char* name;
        const char* value;
    } cases[] = {
        {"Name =  value", cfg_line_kind::entry, "Name =  value", "Name", "value"},
        {" \tName\t=\tvalue \t\r\n", cfg_line_kind::entry, "Name\t=\tvalue", "Name", "value"},
        {"Name=", cfg_line_kind::entry, "Name=", "Name", ""},
        {"Timeout=3 # seconds", cfg_line_kind::entry, "Timeout=3 # seconds", "Timeout", "3 # seconds"},
        {"a=b=c", cfg_line_kind::entry, "a=b=c", "a", "b=c"},
        {"=value", cfg_line_kind::entry, "=value", "", "value"},
        {"\xEF\xBB\xBFName=1", cfg_line_kind::entry, "\xEF\xBB\xBFName=1", "\xEF\xBB\xBFName", "1"},
        {"Name=gr\xC3\xBC\xC3\x9F", cfg_line_kind::entry, "Name=gr\xC3\xBC\xC3\x9F", "Name", "gr\xC3\xBC\xC3\x9F"},
        {"", cfg_line_kind::skip, "", nullptr, nullptr},
        {" \t\r\n", cfg_line_kind::skip, "", nullptr, nullptr},
        {"# comment", cfg_line_kind::skip, "# comment", nullptr, nullptr},
        {"\t#Name=1", cfg_line_kind::skip, "#Name=1", nullptr, nullptr},
        {"# \xFF\xFE bytes", cfg_line_kind::skip, "# \xFF\xFE bytes", nullptr, nullptr},
        {"Name=\xFF", cfg_line_kind::not_utf8, "Name=\xFF", nullptr, nullptr},
        {"no value here", cfg_line_kind::no_equals, "no value here", nullptr, nullptr},
        {"\xC3(=1", cfg_line_kind::not_utf8, "\xC3(=1", nullptr, nullptr},
    };
    for (const line_case& c : cases) {
        std::string line, name = "unset", value = "unset";
        EXPECT_EQ(c.kind, split_config_line(c.piece, &line, &name, &value)) << c.piece;
        EXPECT_EQ(c.line, line) << c.piece;
        if (c.name != nullptr) {
            EXPECT_EQ(c.name, name) << c.piece;
            EXPECT_EQ(c.value, value) << c.piece;
        }
    }
}

// ---------------------------------------------------------------- values

struct targets {
    int number = -7;
    uint64_t big = 7;
    std::optional<std::string> text;
    std::optional<std::string> list;
    std::vector<std::string> many;
};

TEST(SetCfgValue, NumbersTakeSuffixesAndRanges) {
    struct number_case {
        const char* value;
        int type;
        uint64_t min, max;
        int rc;
        uint64_t stored;
    } cases[] = {
        {"2K", CFG_INT, 2, 65535, 0, 2048},
        {"2k", CFG_INT, 2, 65535, -1, 0},
        {"", CFG_INT, 0, 0, -1, 0},
        {" 5", CFG_INT, 0, 0, -1, 0},
        {"-1", CFG_INT, 0, 0, -1, 0},
        {"1", CFG_INT, 2, 65535, -1, 0},
        {"2", CFG_INT, 2, 65535, 0, 2},
        {"65535", CFG_INT, 2, 65535, 0, 65535},
        {"65536", CFG_INT, 2, 65535, -1, 0},
        {"64K", CFG_INT, 2, 65535, -1, 0},
        {"0", CFG_INT, 0, 0, 0, 0},
        {"1M", CFG_INT, 0, 0, 0, 1048576},
        {"1G", CFG_INT, 0, 0, 0, 1073741824},
        {"2G", CFG_INT, 0, 0, -1, 0},  // does not fit the 32-bit target
        {"3G", CFG_UINT64, 0, 0, 0, UINT64_C(3221225472)},
        {"1T", CFG_UINT64, 0, 0, 0, UINT64_C(1099511627776)},
        {"18446744073709551615", CFG_UINT64, 0, 0, 0, UINT64_MAX},
        {"18446744073709551616", CFG_UINT64, 0, 0, -1, 0},
        {"16777216T", CFG_UINT64, 0, 0, -1, 0},
        {"10", CFG_UINT64, 11, 0, -1, 0},
        {"10", CFG_UINT64, 0, 9, -1, 0},
        {"3 # seconds", CFG_INT, 1, 30, -1, 0},
    };
    for (const number_case& c : cases) {
        targets t;
        cfg_line entry{"N", std::monostate{}, c.type, PARM_OPT, c.min, c.max};
        if (c.type == CFG_INT)
            entry.target = &t.number;
        else
            entry.target = &t.big;
        EXPECT_EQ(c.rc, set_cfg_value(entry, c.value)) << c.value;
        if (c.rc == 0) {
            uint64_t stored = c.type == CFG_INT ? static_cast<uint64_t>(t.number) : t.big;
            EXPECT_EQ(c.stored, stored) << c.value;
        } else {
            // A refused number leaves the variable as it was.
            EXPECT_EQ(-7, t.number) << c.value;
            EXPECT_EQ(7u, t.big) << c.value;
        }
    }
}

TEST(SetCfgValue, StringsListsAndMultiStrings) {
    targets t;
    cfg_line text{"T", &t.text, CFG_STRING, PARM_OPT, 0, 0};
    cfg_line list{"L", &t.list, CFG_STRING_LIST, PARM_OPT, 0, 0};
    cfg_line many{"M", &t.many, CFG_MULTISTRING, PARM_OPT, 0, 0};

    ASSERT_EQ(0, set_cfg_value(text, "first"));
    ASSERT_EQ(0, set_cfg_value(text, ""));
    EXPECT_EQ(std::optional<std::string>(""), t.text);

    ASSERT_EQ(0, set_cfg_value(list, "a , b,\tc ,, d\t"));
    EXPECT_EQ(std::optional<std::string>("a,b,c,,d"), t.list);
    ASSERT_EQ(0, set_cfg_value(list, " x y "));
    EXPECT_EQ(std::optional<std::string>("x y"), t.list);

    ASSERT_EQ(0, set_cfg_value(many, "one"));
    ASSERT_EQ(0, set_cfg_value(many, ""));
    ASSERT_EQ(0, set_cfg_value(many, "one"));
    EXPECT_EQ((std::vector<std::string>{"one", "", "one"}), t.many);
}

TEST(CheckCfgTable, RefusesATargetOfTheWrongKind) {
    targets t;
    const cfg_line good[] = {
        {"N", &t.number, CFG_INT, PARM_OPT, 0, 0}, {"B", &t.big, CFG_UINT64, PARM_OPT, 0, 0},
        {"T", &t.text, CFG_STRING, PARM_OPT, 0, 0}, {"L", &t.list, CFG_STRING_LIST, PARM_OPT, 0, 0},
        {"M", &t.many, CFG_MULTISTRING, PARM_OPT, 0, 0}, {nullptr, std::monostate{}, 0, 0, 0, 0},
    };
    std::string error;
    EXPECT_EQ(0, check_cfg_table(good, &error));

    const cfg_line wrong[][2] = {
        {{"N", &t.big, CFG_INT, PARM_OPT, 0, 0}, {nullptr, std::monostate{}, 0, 0, 0, 0}},
        {{"T", &t.many, CFG_STRING, PARM_OPT, 0, 0}, {nullptr, std::monostate{}, 0, 0, 0, 0}},
        {{"L", static_cast<std::optional<std::string>*>(nullptr), CFG_STRING_LIST, PARM_OPT, 0, 0},
         {nullptr, std::monostate{}, 0, 0, 0, 0}},
        {{"X", &t.number, 9, PARM_OPT, 0, 0}, {nullptr, std::monostate{}, 0, 0, 0, 0}},
    };
    for (const auto& table : wrong) {
        error.clear();
        EXPECT_EQ(-1, check_cfg_table(table, &error)) << table[0].name;
        EXPECT_NE(std::string::npos, error.find(std::string("[") + table[0].name + "]")) << error;
    }
}

// ---------------------------------------------------------------- Include values

struct include_case {
    const char* value;
    const char* base;     // null: an error is expected
    const char* pattern;  // null: no pattern
    const char* error;
};

void check_includes(cfg_path_style style, const std::vector<include_case>& cases) {
    for (const include_case& c : cases) {
        std::string base = "unset", error;
        std::optional<std::string> pattern = "unset";
        int rc = split_include_value(c.value, style, &base, &pattern, &error);
        if (c.base == nullptr) {
            EXPECT_EQ(-1, rc) << c.value;
            EXPECT_EQ(c.error, error) << c.value;
            continue;
        }
        ASSERT_EQ(0, rc) << c.value << ": " << error;
        EXPECT_EQ(c.base, base) << c.value;
        if (c.pattern == nullptr)
            EXPECT_FALSE(pattern.has_value()) << c.value;
        else
            EXPECT_EQ(std::optional<std::string>(c.pattern), pattern) << c.value;
    }
}

TEST(SplitIncludeValue, WindowsPaths) {
    check_includes(cfg_path_style::windows, {
        {"C:\\conf.d\\*.conf", "C:\\conf.d", "*.conf", nullptr},
        {"C:\\conf.d\\", "C:\\conf.d", "*", nullptr},
        {"C:\\conf.d\\\\\\", "C:\\conf.d", "*", nullptr},
        {"C:\\conf.d\\\\*.conf", "C:\\conf.d", "*.conf", nullptr},
        {"C:\\file.conf", "C:\\file.conf", nullptr, nullptr},
        {"relative.conf", "relative.conf", nullptr, nullptr},
        {"C:\\*.conf", "C:\\", "*.conf", nullptr},
        {"C:\\", "C:\\", "*", nullptr},
        {"C:\\a/b\\ag*", "C:\\a/b", "ag*", nullptr},
        {"C:\\file.conf\\*", "C:\\file.conf", "*", nullptr},
        {"C:\\conf.d\\*\\a.conf", nullptr, nullptr,
         "C:\\conf.d\\*\\a.conf: glob pattern should be the last component of the path"},
        {"*.conf", nullptr, nullptr, "*.conf: path should be absolute"},
        {"C:*.conf", nullptr, nullptr, "C:*.conf: path should be absolute"},
        {"/etc/conf.d/*.conf", nullptr, nullptr, "/etc/conf.d/*.conf: path should be absolute"},
    });
}

TEST(SplitIncludeValue, PosixPaths) {
    check_includes(cfg_path_style::posix, {
        {"/etc/kelvor.d/*.conf", "/etc/kelvor.d", "*.conf", nullptr},
        {"/etc/kelvor.d/", "/etc/kelvor.d", "*", nullptr},
        {"/etc/kelvor.d//", "/etc/kelvor.d", "*", nullptr},
        {"/etc/a.conf", "/etc/a.conf", nullptr, nullptr},
        {"/*.conf", "/", "*.conf", nullptr},
        {"/", "/", "*", nullptr},
        {"/etc/a\\b/*", "/etc/a\\b", "*", nullptr},
        {"/etc/*/a.conf", nullptr, nullptr, "/etc/*/a.conf: glob pattern should be the last component of the path"},
        {"*.conf", nullptr, nullptr, "*.conf: path should be absolute"},
        {"C:\\conf.d\\*.conf", nullptr, nullptr, "C:\\conf.d\\*.conf: path should be absolute"},
    });
}

// ---------------------------------------------------------------- the walk

class ParseConfig : public ::testing::Test {
protected:
    ParseConfig() : files(cfg_path_style::windows) {}

    // Parses `path` strictly with the file required unless told otherwise.
    int parse(const char* path, int optional = CFG_FILE_REQUIRED, int strict = CFG_STRICT) {
        error.clear();
        return parse_config(path, table, optional, strict, files, &error);
    }

    targets t;
    int mandatory_number = 0;
    std::optional<std::string> mandatory_text;
    cfg_line table[8] = {
        {"Number", &t.number, CFG_INT, PARM_OPT, 0, 100},
        {"Big", &t.big, CFG_UINT64, PARM_OPT, 0, 0},
        {"Text", &t.text, CFG_STRING, PARM_OPT, 0, 0},
        {"List", &t.list, CFG_STRING_LIST, PARM_OPT, 0, 0},
        {"Many", &t.many, CFG_MULTISTRING, PARM_OPT, 0, 0},
        {"Many", &t.list, CFG_STRING, PARM_OPT, 0, 0},  // a second record of the same name
        {nullptr, std::monostate{}, 0, 0, 0, 0},
        {nullptr, std::monostate{}, 0, 0, 0, 0},
    };
    fake_files files;
    std::string error;
};

TEST_F(ParseConfig, StoresEveryTypeAndKeepsTheLastValue) {
    files.file("C:\\a.conf",
               "# a sample\n"
               "\n"
               "Number = 5\r\n"
               "Number=7\n"
               "Big=1T\n"
               "Text=first\n"
               "Text=second = 2\n"
               "List= x , y\n"
               "Many=one\n"
               "Many=two\n");
    ASSERT_EQ(0, parse("C:\\a.conf")) << error;
    EXPECT_EQ(7, t.number);
    EXPECT_EQ(UINT64_C(1099511627776), t.big);
    EXPECT_EQ(std::optional<std::string>("second = 2"), t.text);
    EXPECT_EQ((std::vector<std::string>{"one", "two"}), t.many);
    // Both records named Many took each value.
    EXPECT_EQ(std::optional<std::string>("two"), t.list);
}

TEST_F(ParseConfig, ReportsEachBadLineWithItsNumber) {
    struct bad_case {
        const char* contents;
        int strict;
        const char* error;  // null: accepted
    } cases[] = {
        {"Number=1\nNumber=101\n", CFG_STRICT, "wrong value of [Number] in config file [C:\\a.conf], line 2: \"101\" is not a number from 0 to 100"},
        {"Number=\n", CFG_STRICT, "wrong value of [Number] in config file [C:\\a.conf], line 1: \"\" is not a number from 0 to 100"},
        {"Big=12x\n", CFG_STRICT, "wrong value of [Big] in config file [C:\\a.conf], line 1: \"12x\" is not a number of at least 0"},
        {"#\n\nnumber=1\n", CFG_STRICT, "unknown parameter [number] in config file [C:\\a.conf], line 3"},
        {"number=1\n", CFG_NOT_STRICT, nullptr},
        {"\xEF\xBB\xBFNumber=1\n", CFG_STRICT, "unknown parameter [\xEF\xBB\xBFNumber] in config file [C:\\a.conf], line 1"},
        {"Text=1\n just words \n", CFG_STRICT,
         "invalid entry [just words] (not following \"parameter=value\" notation) in config file [C:\\a.conf], line 2"},
        {"# \xFF comment\nText=\xFF\xFE\n", CFG_STRICT,
         "non-UTF-8 character at line 2 (Text=\xFF\xFE) in config file [C:\\a.conf]"},
        {"Include=\n", CFG_STRICT, ": [2] No such file or directory"},
    };
    for (const bad_case& c : cases) {
        files.file("C:\\a.conf", c.contents);
        int rc = parse("C:\\a.conf", CFG_FILE_REQUIRED, c.strict);
        if (c.error == nullptr) {
            EXPECT_EQ(0, rc) << c.contents << error;
        } else {
            EXPECT_EQ(-1, rc) << c.contents;
            EXPECT_EQ(c.error, error) << c.contents;
        }
    }
}

TEST_F(ParseConfig, CountsEachPieceOfALongLineAsALine) {
    // 2047 bytes make the first piece; the rest of the same line is line 2.
    std::string first = "Text=" + std::string(2042, 'x');
    files.file("C:\\a.conf", first + "Number=5\nNumber=x\n");
    EXPECT_EQ(-1, parse("C:\\a.conf"));
    EXPECT_EQ("wrong value of [Number] in config file [C:\\a.conf], line 3: \"x\" is not a number from 0 to 100", error);
    EXPECT_EQ(std::optional<std::string>(std::string(2042, 'x')), t.text);
    EXPECT_EQ(5, t.number);
}

TEST_F(ParseConfig, IncludesFilesInPlace) {
    files.file("C:\\main.conf", "Many=before\nInclude = C:\\part.conf\nMany=after\n")
        .file("C:\\part.conf", "Many=inside\nNumber=9\n");
    ASSERT_EQ(0, parse("C:\\main.conf")) << error;
    EXPECT_EQ((std::vector<std::string>{"before", "inside", "after"}), t.many);
    EXPECT_EQ(9, t.number);
}

TEST_F(ParseConfig, IncludesDirectoriesInListingOrderWithOrWithoutPattern) {
    files.file("C:\\d\\b.CONF", "Many=b\n")
        .file("C:\\d\\a.conf", "Many=a\n")
        .file("C:\\d\\notes.txt", "Many=txt\n")
        .directory("C:\\d", {"b.CONF", "notes.txt", "a.conf"})
        .file("C:\\root.conf", "Many=root\n")
        .directory("C:\\", {"root.conf"});
    struct dir_case {
        const char* include;
        std::vector<std::string> many;
    } cases[] = {
        {"Include=C:\\d\\*.conf\n", {"b", "a"}},
        {"Include=C:\\d\\\n", {"b", "txt", "a"}},
        {"Include=C:\\d\n", {"b", "txt", "a"}},
        {"Include=C:\\d\\*\n", {"b", "txt", "a"}},
        {"Include=C:\\d\\NOTES*\n", {"txt"}},
        {"Include=C:\\d\\*.ini\n", {}},
        {"Include=C:\\*.conf\n", {"root"}},
    };
    for (const dir_case& c : cases) {
        files.file("C:\\main.conf", c.include);
        t.many.clear();
        ASSERT_EQ(0, parse("C:\\main.conf")) << c.include << error;
        EXPECT_EQ(c.many, t.many) << c.include;
    }
    // The root's files are named with a single separator.
    EXPECT_EQ("C:\\root.conf", files.reads().back());
}

TEST_F(ParseConfig, IncludeErrors) {
    files.file("C:\\file.conf", "Number=1\n")
        .file("C:\\d\\bad.conf", "Number=1\nBad=1\n")
        .directory("C:\\d", {"bad.conf"})
        .unlistable("C:\\locked");
    struct include_error_case {
        const char* include;
        const char* error;
    } cases[] = {
        {"Include=C:\\missing.conf", "C:\\missing.conf: [2] No such file or directory"},
        {"Include=C:\\missing\\*.conf", "C:\\missing: [2] No such file or directory"},
        {"Include=C:\\file.conf\\*", "C:\\file.conf\\*: base path is not a directory"},
        {"Include=C:\\file.conf\\", "C:\\file.conf\\: base path is not a directory"},
        {"Include=C:\\d\\*\\x.conf", "C:\\d\\*\\x.conf: glob pattern should be the last component of the path"},
        {"Include=*.conf", "*.conf: path should be absolute"},
        {"Include=C:\\d\\*.conf", "unknown parameter [Bad] in config file [C:\\d\\bad.conf], line 2"},
        {"Include=C:\\locked\\*.conf", "cannot list directory [C:\\locked] for Include: [13] Permission denied"},
    };
    for (const include_error_case& c : cases) {
        files.file("C:\\main.conf", std::string("Text=x\n") + c.include + "\nNumber=50\n");
        t.number = 0;
        EXPECT_EQ(-1, parse("C:\\main.conf")) << c.include;
        EXPECT_EQ(c.error, error) << c.include;
        // Nothing after the failed Include is read.
        EXPECT_NE(50, t.number) << c.include;
    }
}

TEST_F(ParseConfig, IncludesNestTenFilesDeep) {
    // C:\f1.conf includes C:\f2.conf ... up to C:\f<n>.conf.
    auto chain = [this](int n) {
        for (int i = 1; i < n; ++i)
            files.file("C:\\f" + std::to_string(i) + ".conf", "Include=C:\\f" + std::to_string(i + 1) + ".conf\n");
        files.file("C:\\f" + std::to_string(n) + ".conf", "Text=deepest\n");
    };
    chain(10);
    ASSERT_EQ(0, parse("C:\\f1.conf")) << error;
    EXPECT_EQ(std::optional<std::string>("deepest"), t.text);

    chain(11);
    t.text.reset();
    EXPECT_EQ(-1, parse("C:\\f1.conf"));
    EXPECT_EQ("Recursion detected! Skipped processing of 'C:\\f11.conf'.", error);
    EXPECT_FALSE(t.text.has_value());

    files.file("C:\\self.conf", "Many=x\nInclude=C:\\self.conf\n");
    t.many.clear();
    EXPECT_EQ(-1, parse("C:\\self.conf"));
    EXPECT_EQ("Recursion detected! Skipped processing of 'C:\\self.conf'.", error);
    EXPECT_EQ(10u, t.many.size());
}

TEST_F(ParseConfig, MissingTopFileAndMandatoryParameters) {
    table[6] = {"MustNumber", &mandatory_number, CFG_INT, PARM_MAND, 0, 0};
    table[7] = {nullptr, std::monostate{}, 0, 0, 0, 0};

    // An optional file that is missing skips the mandatory check too.
    EXPECT_EQ(0, parse("C:\\none.conf", CFG_FILE_OPTIONAL)) << error;
    EXPECT_EQ(-1, parse("C:\\none.conf"));
    EXPECT_EQ("cannot open config file [C:\\none.conf]: [2] No such file or directory", error);

    files.file("C:\\a.conf", "Number=1\n");
    EXPECT_EQ(-1, parse("C:\\a.conf", CFG_FILE_OPTIONAL));
    EXPECT_EQ("missing mandatory parameter [MustNumber] in config file [C:\\a.conf]", error);

    // A null path reads nothing but still checks.
    EXPECT_EQ(-1, parse(nullptr));
    EXPECT_EQ("missing mandatory parameter [MustNumber] in config file []", error);

    files.file("C:\\a.conf", "MustNumber=0\n");
    EXPECT_EQ(-1, parse("C:\\a.conf"));  // an integer that is 0 counts as missing

    files.file("C:\\a.conf", "Include=C:\\b.conf\n").file("C:\\b.conf", "MustNumber=3\n");
    EXPECT_EQ(0, parse("C:\\a.conf")) << error;
    EXPECT_EQ(3, mandatory_number);
}

TEST_F(ParseConfig, MandatoryStringsButNotMultiStringsOrUint64) {
    std::vector<std::string> many;
    uint64_t big = 0;
    table[0] = {"MustText", &mandatory_text, CFG_STRING_LIST, PARM_MAND, 0, 0};
    table[1] = {"Many2", &many, CFG_MULTISTRING, PARM_MAND, 0, 0};
    table[2] = {"Big2", &big, CFG_UINT64, PARM_MAND, 0, 0};
    table[3] = {nullptr, std::monostate{}, 0, 0, 0, 0};
    files.file("C:\\a.conf", "Many2=1\n");
    EXPECT_EQ(-1, parse("C:\\a.conf"));
    EXPECT_EQ("missing mandatory parameter [MustText] in config file [C:\\a.conf]", error);
    files.file("C:\\a.conf", "MustText=\n");
    EXPECT_EQ(0, parse("C:\\a.conf")) << error;  // an empty string is given
}

TEST_F(ParseConfig, PosixStyleNamesDirectoryFilesWithSlashes) {
    fake_files posix(cfg_path_style::posix);
    posix.file("/etc/k.conf", "Include=/etc/k.d/*.conf\n")
        .directory("/etc/k.d", {"x.conf", "y.conf"})
        .file("/etc/k.d/x.conf", "Many=x\n")
        .file("/etc/k.d/y.conf", "Many=y\nNumber=x\n");
    EXPECT_EQ(-1, parse_config("/etc/k.conf", table, CFG_FILE_REQUIRED, CFG_STRICT, posix, &error));
    EXPECT_EQ("wrong value of [Number] in config file [/etc/k.d/y.conf], line 2: \"x\" is not a number from 0 to 100", error);
    EXPECT_EQ((std::vector<std::string>{"x", "y"}), t.many);
}

// A check reads on after each problem and reports each with its file and line;
// an Include that fails is reported at its own line.
TEST_F(ParseConfig, CheckReportsEveryProblemWhereItIs) {
    files.file("C:\\file.conf", "Number=1\n")
        .file("C:\\d\\bad.conf", "Number=1\nBad=1\nNumber=x\n")
        .directory("C:\\d", {"bad.conf"})
        .unlistable("C:\\locked")
        .file("C:\\self.conf", "Include=C:\\self.conf\nNumber=y\n");
    struct check_case {
        const char* path;
        const char* contents;  // of the path, when not null
        std::vector<cfg_problem> problems;
    };
    const std::vector<check_case> cases = {
        {"C:\\a.conf", "Number=5\nText=x\n", {}},
        {"C:\\a.conf", "Number=101\nnumber=1\nNumber=7\n just words\n",
         {{"C:\\a.conf", 1, "wrong value of [Number]: \"101\" is not a number from 0 to 100"},
          {"C:\\a.conf", 2, "unknown parameter [number]"},
          {"C:\\a.conf", 4, "invalid entry [just words] (not following \"parameter=value\" notation)"}}},
        {"C:\\a.conf", "Text=\xFF\n", {{"C:\\a.conf", 1, "non-UTF-8 character (Text=\xFF)"}}},
        {"C:\\a.conf", "Include=C:\\missing\\*.conf\nInclude=C:\\d\\*.conf\nInclude=C:\\locked\\\nBig=x\n",
         {{"C:\\a.conf", 1, "C:\\missing: [2] No such file or directory"},
          {"C:\\d\\bad.conf", 2, "unknown parameter [Bad]"},
          {"C:\\d\\bad.conf", 3, "wrong value of [Number]: \"x\" is not a number from 0 to 100"},
          {"C:\\a.conf", 3, "cannot list directory [C:\\locked] for Include: [13] Permission denied"},
          {"C:\\a.conf", 4, "wrong value of [Big]: \"x\" is not a number of at least 0"}}},
        {"C:\\a.conf", "Include=C:\\gone.conf\nInclude=*.conf\n",
         {{"C:\\a.conf", 1, "C:\\gone.conf: [2] No such file or directory"},
          {"C:\\a.conf", 2, "*.conf: path should be absolute"}}},
        // Each level of the recursion reads the same bad line: it is told once.
        {"C:\\self.conf", nullptr,
         {{"C:\\self.conf", 1, "Recursion detected! Skipped processing of 'C:\\self.conf'."},
          {"C:\\self.conf", 2, "wrong value of [Number]: \"y\" is not a number from 0 to 100"}}},
        {"C:\\none.conf", nullptr, {{"", 0, "cannot open config file [C:\\none.conf]: [2] No such file or directory"}}},
    };
    auto same = [](const cfg_problem& a, const cfg_problem& b) {
        return a.file == b.file && a.line == b.line && a.message == b.message;
    };
    for (const check_case& c : cases) {
        if (c.contents != nullptr) files.file(c.path, c.contents);
        std::vector<cfg_problem> problems;
        int rc = check_config(c.path, table, CFG_STRICT, files, &problems);
        EXPECT_EQ(c.problems.empty() ? 0 : -1, rc) << c.path << " " << (c.contents ? c.contents : "");
        ASSERT_EQ(c.problems.size(), problems.size()) << (c.contents ? c.contents : c.path);
        for (size_t i = 0; i < problems.size(); ++i)
            EXPECT_TRUE(same(c.problems[i], problems[i]))
                << problems[i].file << ":" << problems[i].line << ": " << problems[i].message;
    }
}

TEST_F(ParseConfig, CheckTellsAMissingMandatoryParameterAlone) {
    table[6] = {"MustNumber", &mandatory_number, CFG_INT, PARM_MAND, 0, 0};
    files.file("C:\\a.conf", "Number=1\n");
    std::vector<cfg_problem> problems;
    EXPECT_EQ(-1, check_config("C:\\a.conf", table, CFG_STRICT, files, &problems));
    ASSERT_EQ(1u, problems.size());
    EXPECT_EQ(0, problems[0].line);
    EXPECT_EQ("missing mandatory parameter [MustNumber] in config file [C:\\a.conf]", problems[0].message);
}

// ---------------------------------------------------------------- native files

std::string utf8_path(const std::filesystem::path& path) {
    std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

class NativeFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // Test cases may run as parallel processes: each takes its own directory.
        std::random_device random;
        dir = std::filesystem::temp_directory_path() /
              ("kvrconf_test_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
               std::to_string(random()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir / "conf.d" / "sub.conf");
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    void write(const std::filesystem::path& path, const std::string& contents) {
        std::ofstream out(path, std::ios::binary);
        out << contents;
    }

    std::filesystem::path dir;
};

TEST_F(NativeFiles, ReadsIncludesAndSkipsSubdirectories) {
    write(dir / "conf.d" / "a.conf", "Many=a\r\n");
    write(dir / "conf.d" / "B.CONF", "Many=b\n");
    write(dir / "conf.d" / "c.txt", "Bad line\n");
    write(dir / "conf.d" / "sub.conf" / "inner.conf", "Bad line\n");
    const char separator = native_cfg_file_system().style() == cfg_path_style::windows ? '\\' : '/';
    std::string include = utf8_path(dir / "conf.d") + separator + "*.conf";
    write(dir / "main.conf", "Text=main\r\nInclude=" + include + "\r\n");

    targets t;
    const cfg_line table[] = {
        {"Text", &t.text, CFG_STRING, PARM_OPT, 0, 0},
        {"Many", &t.many, CFG_MULTISTRING, PARM_OPT, 0, 0},
        {nullptr, std::monostate{}, 0, 0, 0, 0},
    };
    std::string error;
    std::string main = utf8_path(dir / "main.conf");
    ASSERT_EQ(0, parse_config(main.c_str(), table, CFG_FILE_REQUIRED, CFG_STRICT, native_cfg_file_system(), &error))
        << error;
    EXPECT_EQ(std::optional<std::string>("main"), t.text);
    std::sort(t.many.begin(), t.many.end());  // the listing order is the file system's
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), t.many);
}

TEST_F(NativeFiles, ReportsTheSystemsReasons) {
    const cfg_file_system& files = native_cfg_file_system();
    std::string contents, reason;
    EXPECT_EQ(-1, files.read_file(utf8_path(dir / "missing.conf"), &contents, &reason));
    EXPECT_EQ("[2] ", reason.substr(0, 4)) << reason;

    bool is_directory = false;
    ASSERT_EQ(0, files.path_status(utf8_path(dir / "conf.d"), &is_directory, &reason));
    EXPECT_TRUE(is_directory);
    write(dir / "plain.conf", "");
    ASSERT_EQ(0, files.path_status(utf8_path(dir / "plain.conf"), &is_directory, &reason));
    EXPECT_FALSE(is_directory);
    EXPECT_EQ(-1, files.path_status(utf8_path(dir / "missing.conf"), &is_directory, &reason));

    std::vector<std::string> names;
    reason.clear();
    EXPECT_EQ(-1, files.list_files(utf8_path(dir / "plain.conf"), &names, &reason));
    EXPECT_EQ('[', reason.empty() ? ' ' : reason[0]) << reason;

    ASSERT_EQ(0, files.list_files(utf8_path(dir / "conf.d"), &names, &reason)) << reason;
    EXPECT_TRUE(names.empty());  // only the subdirectory is there
}

TEST_F(NativeFiles, ReadsNonAsciiNames) {
    std::filesystem::path name = dir / std::filesystem::path(u8"gr\u00fc\u00df.conf");
    write(name, "Text=ok\n");
    targets t;
    const cfg_line table[] = {
        {"Text", &t.text, CFG_STRING, PARM_OPT, 0, 0},
        {nullptr, std::monostate{}, 0, 0, 0, 0},
    };
    std::string error, path = utf8_path(name);
    ASSERT_EQ(0, parse_config(path.c_str(), table, CFG_FILE_REQUIRED, CFG_STRICT, native_cfg_file_system(), &error))
        << error;
    EXPECT_EQ(std::optional<std::string>("ok"), t.text);
}

}  // namespace
