// The reader against the public JSON parsing suite: every document the suite
// accepts must open and read back whole, every one it rejects must fail, except
// the few that the reader's own rules accept on purpose (listed below).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kvrbase/utf8.h"
#include "kvrjson/json_parser.h"
#include "kvrjson/json_walk.h"
#include "source_tree.h"

namespace {

const std::string suite_directory = source_tree_file(KVR_SOURCE_DIR, "tests/data/json/test_parsing");

struct suite_file {
    std::string name;
    std::string content;
};

// The documents of one kind, by name. Every test needs them: a directory that
// is missing, unreadable or holds none of the kind fails the calling test.
std::vector<suite_file> load_suite(char kind) {
    std::vector<suite_file> files;
    std::error_code error;
    std::filesystem::directory_iterator listing(suite_directory, error);
    if (error) {
        ADD_FAILURE() << "cannot read the JSON documents in " << suite_directory << ": " << error.message();
        return files;
    }
    for (const auto& entry : listing) {
        const std::string name = entry.path().filename().string();
        if (name.size() < 2 || name[0] != kind || name[1] != '_') continue;
        std::ifstream in(entry.path(), std::ios::binary);
        if (!in) ADD_FAILURE() << "cannot open " << entry.path().string();
        std::ostringstream content;
        content << in.rdbuf();
        files.push_back({name, content.str()});
    }
    std::sort(files.begin(), files.end(), [](const suite_file& a, const suite_file& b) { return a.name < b.name; });
    if (files.empty()) ADD_FAILURE() << "no " << kind << "_ documents in " << suite_directory;
    return files;
}

// The reader accepts only an object, so every document becomes the value of a pair.
std::string wrap(const std::string& document) { return "{\"v\":" + document + "}"; }

bool opens(const std::string& text) {
    kvr_json_parse jp;
    return kvr_json_open(text.c_str(), jp) == SUCCEED;
}

bool has_replacement(const std::vector<std::string>& strings) {
    for (const auto& s : strings)
        if (s.find("\xef\xbf\xbd") != std::string::npos) return true;
    return false;
}

// Verdicts on the documents the suite leaves open, and on those it rejects
// but the reader's rules accept.
struct verdict {
    bool accepted;
    bool replacement;  // some decoded text holds U+FFFD for a broken surrogate
    const char* why;
};

const std::map<std::string, verdict> accepted_on_purpose = {
    {"n_number_-2..json", {true, false, "a decimal point needs no digits after it"}},
    {"n_number_0.e1.json", {true, false, "a decimal point needs no digits after it"}},
    {"n_number_2.e+3.json", {true, false, "a decimal point needs no digits after it"}},
    {"n_number_2.e-3.json", {true, false, "a decimal point needs no digits after it"}},
    {"n_number_2.e3.json", {true, false, "a decimal point needs no digits after it"}},
    {"n_number_real_without_fractional_part.json", {true, false, "a decimal point needs no digits after it"}},
    {"n_string_escape_x.json", {true, false, "any character may follow a backslash"}},
    {"n_string_escaped_ctrl_char_tab.json", {true, false, "any character may follow a backslash, a tab too"}},
    {"n_string_escaped_emoji.json", {true, false, "any character may follow a backslash"}},
    {"n_string_incomplete_surrogate_escape_invalid.json", {true, true, "any character may follow a backslash"}},
    {"n_string_invalid_backslash_esc.json", {true, false, "any character may follow a backslash"}},
    {"n_string_invalid_utf8_after_escape.json", {true, false, "any character may follow a backslash, any byte too"}},
    {"n_string_unicode_CapitalU.json", {true, false, "any character may follow a backslash"}},
};

const std::map<std::string, verdict> implementation_defined = {
    {"i_number_double_huge_neg_exp.json", {true, false, "numbers are kept as their text"}},
    {"i_number_huge_exp.json", {true, false, "numbers are kept as their text"}},
    {"i_number_neg_int_huge_exp.json", {true, false, "numbers are kept as their text"}},
    {"i_number_pos_double_huge_exp.json", {true, false, "numbers are kept as their text"}},
    {"i_number_real_neg_overflow.json", {true, false, "numbers are kept as their text"}},
    {"i_number_real_pos_overflow.json", {true, false, "numbers are kept as their text"}},
    {"i_number_real_underflow.json", {true, false, "numbers are kept as their text"}},
    {"i_number_too_big_neg_int.json", {true, false, "numbers are kept as their text"}},
    {"i_number_too_big_pos_int.json", {true, false, "numbers are kept as their text"}},
    {"i_number_very_big_negative_int.json", {true, false, "numbers are kept as their text"}},
    {"i_object_key_lone_2nd_surrogate.json", {true, true, "a lone surrogate decodes to U+FFFD"}},
    {"i_string_1st_surrogate_but_2nd_missing.json", {true, true, "a lone surrogate decodes to U+FFFD"}},
    {"i_string_1st_valid_surrogate_2nd_invalid.json", {true, true, "a lone surrogate decodes to U+FFFD"}},
    {"i_string_UTF-16LE_with_BOM.json", {false, false, "the text is UTF-8; a byte order mark is no blank"}},
    {"i_string_UTF-8_invalid_sequence.json", {true, false, "bytes from 0x80 up are not checked"}},
    {"i_string_UTF8_surrogate_U+D800.json", {true, false, "bytes from 0x80 up are not checked"}},
    {"i_string_incomplete_surrogate_and_escape_valid.json", {true, true, "a lone surrogate decodes to U+FFFD"}},
    {"i_string_incomplete_surrogate_pair.json", {true, true, "a lone surrogate decodes to U+FFFD"}},
    {"i_string_incomplete_surrogates_escape_valid.json", {true, true, "a lone surrogate decodes to U+FFFD"}},
    {"i_string_invalid_lonely_surrogate.json", {true, true, "a lone surrogate decodes to U+FFFD"}},
    {"i_string_invalid_surrogate.json", {true, true, "a lone surrogate decodes to U+FFFD"}},
    {"i_string_invalid_utf-8.json", {true, false, "bytes from 0x80 up are not checked"}},
    {"i_string_inverted_surrogates_U+1D11E.json", {true, true, "a lone surrogate decodes to U+FFFD"}},
    {"i_string_iso_latin_1.json", {true, false, "bytes from 0x80 up are not checked"}},
    {"i_string_lone_second_surrogate.json", {true, true, "a lone surrogate decodes to U+FFFD"}},
    {"i_string_lone_utf8_continuation_byte.json", {true, false, "bytes from 0x80 up are not checked"}},
    {"i_string_not_in_unicode_range.json", {true, false, "bytes from 0x80 up are not checked"}},
    {"i_string_overlong_sequence_2_bytes.json", {true, false, "bytes from 0x80 up are not checked"}},
    {"i_string_overlong_sequence_6_bytes.json", {true, false, "bytes from 0x80 up are not checked"}},
    {"i_string_overlong_sequence_6_bytes_null.json", {true, false, "bytes from 0x80 up are not checked"}},
    {"i_string_truncated-utf-8.json", {true, false, "bytes from 0x80 up are not checked"}},
    {"i_string_utf16BE_no_BOM.json", {false, false, "the text is UTF-8"}},
    {"i_string_utf16LE_no_BOM.json", {false, false, "the text is UTF-8"}},
    {"i_structure_500_nested_arrays.json", {false, false, "deeper than the nesting bound"}},
    {"i_structure_UTF-8_BOM_empty_object.json", {false, false, "a byte order mark is no blank"}},
};

// Documents that must end on the nesting bound, not on the stack.
const char* const too_deep[] = {
    "n_structure_100000_opening_arrays.json",
    "n_structure_open_array_object.json",
    "i_structure_500_nested_arrays.json",
};

// What every accepted document must give: the same verdict as the top-level
// object when it is one, a rewrite through the reader that reads back to itself,
// and valid UTF-8 from valid UTF-8.
void check_accepted(const suite_file& f, bool replacement) {
    const std::string text = wrap(f.content);
    SCOPED_TRACE(f.name);
    const size_t first = f.content.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && f.content[first] == '{') {
        EXPECT_TRUE(opens(f.content)) << kvr_json_last_error();
    } else {
        EXPECT_FALSE(opens(f.content));
    }

    std::vector<std::string> strings;
    const std::string rewritten = json_walk::rewrite(text, &strings);
    ASSERT_NE("", rewritten);
    EXPECT_EQ(rewritten, json_walk::rewrite(rewritten));
    // Without escapes the rewrite changes nothing but the blanks.
    if (f.content.find_first_of("\\\x7f") == std::string::npos) {
        EXPECT_EQ(json_walk::minify(text), rewritten);
    }
    if (is_valid_utf8(f.content) == 0) {
        for (const auto& s : strings) EXPECT_EQ(0, is_valid_utf8(s)) << s;
    }
    EXPECT_EQ(replacement, has_replacement(strings));
}

TEST(JsonSuite, AcceptsEveryValidDocument) {
    for (const auto& f : load_suite('y')) {
        EXPECT_TRUE(opens(wrap(f.content))) << f.name << ": " << kvr_json_last_error();
        check_accepted(f, false);
    }
}

TEST(JsonSuite, RejectsEveryInvalidDocumentButTheListedOnes) {
    std::map<std::string, verdict> unseen = accepted_on_purpose;
    for (const auto& f : load_suite('n')) {
        const auto exception = accepted_on_purpose.find(f.name);
        if (exception != accepted_on_purpose.end()) {
            unseen.erase(f.name);
            EXPECT_TRUE(opens(wrap(f.content))) << f.name << " (" << exception->second.why << "): " << kvr_json_last_error();
            check_accepted(f, exception->second.replacement);
            continue;
        }
        kvr_json_set_error("%s", "");
        EXPECT_FALSE(opens(wrap(f.content))) << f.name;
        EXPECT_EQ(0u, std::string(kvr_json_last_error()).find("cannot parse as a valid JSON object: ")) << f.name;
        EXPECT_FALSE(opens(f.content)) << f.name;
    }
    for (const auto& name : unseen) ADD_FAILURE() << "listed but missing from the suite: " << name.first;
}

TEST(JsonSuite, ImplementationDefinedDocumentsHaveTheirVerdicts) {
    std::map<std::string, verdict> unseen = implementation_defined;
    for (const auto& f : load_suite('i')) {
        const auto decided = implementation_defined.find(f.name);
        if (decided == implementation_defined.end()) {
            ADD_FAILURE() << "no verdict for " << f.name;
            continue;
        }
        unseen.erase(f.name);
        const verdict& v = decided->second;
        EXPECT_EQ(v.accepted, opens(wrap(f.content))) << f.name << " (" << v.why << "): " << kvr_json_last_error();
        if (v.accepted) check_accepted(f, v.replacement);
    }
    for (const auto& name : unseen) ADD_FAILURE() << "verdict for a file missing from the suite: " << name.first;
}

TEST(JsonSuite, DeepDocumentsEndOnTheNestingBound) {
    std::map<std::string, std::string> content;
    for (char kind : {'n', 'i'})
        for (auto& f : load_suite(kind)) content[f.name] = std::move(f.content);
    for (const char* name : too_deep) {
        ASSERT_EQ(1u, content.count(name)) << name;
        EXPECT_FALSE(opens(wrap(content[name]))) << name;
        EXPECT_NE(std::string::npos, std::string(kvr_json_last_error()).find("deeper than 64 levels"))
            << name << ": " << kvr_json_last_error();
    }
}

}  // namespace
