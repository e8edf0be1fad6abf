// The JSON reader: validation and its messages, nesting bound, element
// stepping, pair lookup, bracket matching, value types and bounded decoding.
#include "kvrjson/json_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kvrbase/utf8.h"
#include "kvrjson/json_walk.h"

namespace {

const std::string invalid = "cannot parse as a valid JSON object: ";

// Opens `text`; returns "" on success, the error text otherwise.
std::string open_error(const std::string& text) {
    kvr_json_parse jp;
    kvr_json_set_error("%s", "");
    if (kvr_json_open(text.c_str(), jp) == SUCCEED) return "";
    return kvr_json_last_error();
}

std::string nested_arrays(int count) {
    return "{\"v\":" + std::string(count, '[') + std::string(count, ']') + "}";
}

TEST(JsonValidation, AcceptsValidDocuments) {
    const char* const documents[] = {
        "{}",
        " \t\r\n{ \t\r\n} \t\r\n",
        "{\"a\":1}",
        "{ \"a\" : [ 1 , 2 ] , \"b\" : { } , \"c\" : [ ] }",
        "{\"a\":\"b\",\"c\":[1,2,{\"d\":null}],\"e\":{}}",
        "{\"t\":true,\"f\":false,\"n\":null,\"l\":[true,false,null]}",
        "{\"\":\"\"}",
        "{\"a\":\"b\",\"a\":\"c\"}",
        "{\"n\":[0,-0,0.5,-0.5,10,-10,1.,-1.,1e5,1E+5,1e-5,1.5e3,-1.e2,0e0,0.0E-0]}",
        "{\"n\":123456789012345678901234567890}",
        "{\"s\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0041\\uFFFF\\uabcd\"}",
        "{\"s\":\"\\x\\'\\a\\U\"}",                     // any character may be escaped
        "{\"s\":\"\x7f\xc3\xa9\xe2\x82\xac\xff\"}",      // DEL and bytes from 0x80 up are not checked
        "{\"s\":\"/ ' { } [ ] , :\"}",
        "{\"a\":[[[[{\"b\":[{}]}]]]]}",
    };
    for (const char* text : documents) EXPECT_EQ("", open_error(text)) << text;
}

TEST(JsonValidation, RejectsFaultsWithTheirMessages) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"[]", "invalid object format, expected opening character '{' at: '[]'"},
        {"x{}", "invalid object format, expected opening character '{' at: 'x{}'"},
        {"{\"a\":1} x", "invalid character following JSON object at: 'x'"},
        {"{\"a\":1}}", "invalid character following JSON object at: '}'"},
        {"{}{}", "invalid character following JSON object at: '{}'"},
        {"{a:1}", "invalid object name at: 'a:1}'"},
        {"{\"a\":1,}", "invalid object name at: '}'"},
        {"{,}", "invalid object name at: ',}'"},
        {"{", "invalid object name at: ''"},
        {"{\"a\" 1}", "invalid object name/value separator at: '1}'"},
        {"{\"a\"}", "invalid object name/value separator at: '}'"},
        {"{\"a\":1 \"b\":2}", "invalid object format, expected closing character '}' at: '\"b\":2}'"},
        {"{\"a\":1", "invalid object format, expected closing character '}' at: ''"},
        {"{\"a\":{\"b\":1]}", "invalid object format, expected closing character '}' at: ']}'"},
        {"{\"a\":[1 2]}", "invalid array format, expected closing character ']' at: '2]}'"},
        {"{\"a\":[1}", "invalid array format, expected closing character ']' at: '}'"},
        {"{\"a\":[1,]}", "invalid JSON object value starting character at: ']}'"},
        {"{\"a\":[,1]}", "invalid JSON object value starting character at: ',1]}'"},
        {"{\"a\":}", "invalid JSON object value starting character at: '}'"},
        {"{\"a\":True}", "invalid JSON object value starting character at: 'True}'"},
        {"{\"a\":'x'}", "invalid JSON object value starting character at: ''x'}'"},
        {"{\"a\":", "unexpected end of object value"},
        {"{\"a\": \t\r\n", "unexpected end of object value"},
        {"{\"a\":[", "unexpected end of object value"},
        {"{\"a\":tru}", "invalid literal value at: 'tru}'"},
        {"{\"a\":nul", "invalid literal value at: 'nul'"},
        {"{\"a\":fals3}", "invalid literal value at: 'fals3}'"},
        {"{\"a\":\"b", "unexpected end of string data"},
        {"{\"a", "unexpected end of string data"},
        {"{\"a\":\"\\", "invalid escape sequence in string at: '\\'"},
        {"{\"a\":\"\\u12\"}", "invalid escape sequence in string at: '\\u12\"}'"},
        {"{\"a\":\"\\u12g4\"}", "invalid escape sequence in string at: '\\u12g4\"}'"},
        {"{\"a\":\"\\u", "invalid escape sequence in string at: '\\u'"},
        {"{\"a\":\"x\ty\"}", "invalid control character in string data at: '\ty\"}'"},
        {"{\"\x01\":1}", "invalid control character in string data at: '\x01\":1}'"},
        {"{\"a\":01}", "invalid numeric value format at: '01}'"},
        {"{\"a\":-01}", "invalid numeric value format at: '-01}'"},
        {"{\"a\":00}", "invalid numeric value format at: '00}'"},
        {"{\"a\":-}", "invalid numeric value format at: '-}'"},
        {"{\"a\":-.5}", "invalid numeric value format at: '-.5}'"},
        {"{\"a\":- 1}", "invalid numeric value format at: '- 1}'"},
        {"{\"a\":1.2.3}", "invalid numeric value format at: '1.2.3}'"},
        {"{\"a\":1..}", "invalid numeric value format at: '1..}'"},
        {"{\"a\":.5}", "invalid JSON object value starting character at: '.5}'"},
        {"{\"a\":+1}", "invalid JSON object value starting character at: '+1}'"},
        {"{\"a\":1e}", "invalid power value of number in E notation at: '1e}'"},
        {"{\"a\":1E+}", "invalid power value of number in E notation at: '1E+}'"},
        {"{\"a\":1e-x}", "invalid power value of number in E notation at: '1e-x}'"},
        {"{\"a\":1ee2}", "invalid power value of number in E notation at: '1ee2}'"},
        {"{\"a\":1e", "unexpected end of numeric value"},
        {"{\"a\":1.5E-", "unexpected end of numeric value"},
        {"{\"a\":0x1F}", "invalid object format, expected closing character '}' at: 'x1F}'"},
    };
    for (const auto& c : cases) EXPECT_EQ(invalid + c.message, open_error(c.text)) << c.text;
}

TEST(JsonValidation, ControlCharactersInStrings) {
    for (int c = 1; c < 0x20; ++c) {
        const std::string text = std::string("{\"a\":\"x") + static_cast<char>(c) + "\"}";
        EXPECT_EQ(invalid + "invalid control character in string data at: '" + static_cast<char>(c) + "\"}'",
                  open_error(text))
            << c;
    }
    EXPECT_EQ("", open_error("{\"a\":\" \x7f\"}"));
}

TEST(JsonValidation, BlankTextFailsWithoutAnErrorText) {
    for (const char* text : {"", " ", " \t\r\n "}) {
        kvr_json_parse jp;
        kvr_json_set_error("%s", "earlier error");
        EXPECT_EQ(FAIL, kvr_json_open(text, jp));
        EXPECT_STREQ("earlier error", kvr_json_last_error());
    }
}

TEST(JsonValidation, OpenFindsTheOuterBraces) {
    const std::string text = " \n {\"a\":[\"}\"]} \r\n";
    kvr_json_parse jp;
    ASSERT_EQ(SUCCEED, kvr_json_open(text.c_str(), jp));
    EXPECT_EQ(text.c_str() + 3, jp.start);
    EXPECT_EQ(text.c_str() + text.find_last_of('}'), jp.end);
}

TEST(JsonValidation, ErrorTextIsCutToItsSize) {
    const std::string text = "{}" + std::string(1000, 'x');
    const std::string error = open_error(text);
    EXPECT_EQ(KVR_JSON_ERROR_MAX, error.size());
    const std::string head = invalid + "invalid character following JSON object at: '";
    EXPECT_EQ(head + std::string(KVR_JSON_ERROR_MAX - head.size(), 'x'), error);
}

TEST(JsonValidation, LongStringsAndWideArrays) {
    const std::string long_string = "{\"s\":\"" + std::string(1 << 20, 'a') + "\"}";
    EXPECT_EQ("", open_error(long_string));
    EXPECT_EQ(invalid + "unexpected end of string data", open_error(long_string.substr(0, long_string.size() - 2)));

    std::string wide = "{\"a\":[";
    for (int i = 0; i < 100000; ++i) wide += i == 0 ? "1" : ",1";
    EXPECT_EQ("", open_error(wide + "]}"));
}

TEST(JsonValidation, NestingIsBounded) {
    // The top-level object is the first level.
    EXPECT_EQ("", open_error(nested_arrays(KVR_JSON_MAX_DEPTH - 1)));
    const std::string too_deep = invalid + "nesting of objects and arrays deeper than 64 levels at: '[";
    for (int count : {KVR_JSON_MAX_DEPTH, 1000, 1000000}) {
        const std::string error = open_error(nested_arrays(count));
        EXPECT_EQ(0u, error.find(too_deep)) << count << ": " << error;
    }

    std::string objects = "{}";
    for (int level = 1; level < KVR_JSON_MAX_DEPTH; ++level) objects = "{\"a\":" + objects + "}";
    EXPECT_EQ("", open_error(objects));
    const std::string deepest = invalid + "nesting of objects and arrays deeper than 64 levels at: '{}}}";
    EXPECT_EQ(deepest, open_error("{\"a\":" + objects + "}").substr(0, deepest.size()));

    // An unclosed deep document fails on its depth before its end.
    EXPECT_EQ(0u, open_error("{\"a\":" + std::string(1000000, '[')).find(too_deep));
}

TEST(JsonElements, SteppingSkipsNestedBracketsAndStrings) {
    const std::string text =
        "{ \"a\" : 1 , \"b\" : [ \"x,]\" , { \"c\" : \"}\\\",\" } , [ ] ] , \"d\" : \"q\\\",\" , \"e\":{} }";
    kvr_json_parse jp;
    ASSERT_EQ(SUCCEED, kvr_json_open(text.c_str(), jp));

    const char* names[] = {"a", "b", "d", "e"};
    const char* values[] = {"1 ,", "[ \"x,]\"", "\"q\\\",\"", "{} }"};
    char name[8];
    const char* v = nullptr;
    for (size_t i = 0; i < 4; ++i) {
        v = kvr_json_next_pair(jp, v, name, sizeof(name));
        ASSERT_NE(nullptr, v) << i;
        EXPECT_STREQ(names[i], name);
        EXPECT_EQ(0, strncmp(values[i], v, strlen(values[i]))) << v;
    }
    EXPECT_EQ(nullptr, kvr_json_next_pair(jp, v, name, sizeof(name)));

    const char* e = kvr_json_next(jp, nullptr);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(0, strncmp("\"a\"", e, 3));
    e = kvr_json_next(jp, e);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(0, strncmp("\"b\"", e, 3));

    kvr_json_parse b;
    ASSERT_EQ(SUCCEED, kvr_json_enter_by_name(jp, "b", b));
    const char* items[] = {"\"x,]\"", "{ \"c\"", "[ ]"};
    const char* item = nullptr;
    for (const char* expected : items) {
        item = kvr_json_next(b, item);
        ASSERT_NE(nullptr, item) << expected;
        EXPECT_EQ(0, strncmp(expected, item, strlen(expected))) << item;
    }
    EXPECT_EQ(nullptr, kvr_json_next(b, item));

    kvr_json_parse empty;
    ASSERT_EQ(SUCCEED, kvr_json_enter(item, empty));
    EXPECT_EQ(nullptr, kvr_json_next(empty, nullptr));
    ASSERT_EQ(SUCCEED, kvr_json_enter_by_name(jp, "e", empty));
    EXPECT_EQ(nullptr, kvr_json_next(empty, nullptr));
}

TEST(JsonElements, EmptyContainersHaveNoElements) {
    for (const char* text : {"{}", "{ }", "{\r\n\t}"}) {
        kvr_json_parse jp;
        ASSERT_EQ(SUCCEED, kvr_json_open(text, jp)) << text;
        EXPECT_EQ(nullptr, kvr_json_next(jp, nullptr)) << text;
    }
    const std::string text = "{\"x\":[],\"y\":[ \n ],\"z\":[0]}";
    kvr_json_parse jp, inner;
    ASSERT_EQ(SUCCEED, kvr_json_open(text.c_str(), jp));
    for (const char* name : {"x", "y"}) {
        ASSERT_EQ(SUCCEED, kvr_json_enter_by_name(jp, name, inner));
        EXPECT_EQ(nullptr, kvr_json_next(inner, nullptr)) << name;
    }
    ASSERT_EQ(SUCCEED, kvr_json_enter_by_name(jp, "z", inner));
    const char* zero = kvr_json_next(inner, nullptr);
    ASSERT_NE(nullptr, zero);
    EXPECT_EQ('0', *zero);
}

TEST(JsonElements, ActiveChecksAnswer) {
    const std::string text = "{ \"response\" : \"success\" ,\r\n \"data\" : [ ] }";
    kvr_json_parse jp, data;
    ASSERT_EQ(SUCCEED, kvr_json_open(text.c_str(), jp));
    char value[16];
    ASSERT_EQ(SUCCEED, kvr_json_value_of(jp, "response", value, sizeof(value)));
    EXPECT_STREQ("success", value);
    ASSERT_EQ(SUCCEED, kvr_json_enter_by_name(jp, "data", data));
    EXPECT_EQ('[', *data.start);
    EXPECT_EQ(']', *data.end);
    EXPECT_EQ(nullptr, kvr_json_next(data, nullptr));
}

TEST(JsonPairs, FindIsExactAndTakesTheFirst) {
    const std::string text = "{\"response\":\"a\",\"Response\":\"b\",\"response\":\"c\",\"resp\":\"d\",\"v\":[\"response\"]}";
    kvr_json_parse jp;
    ASSERT_EQ(SUCCEED, kvr_json_open(text.c_str(), jp));
    const struct {
        const char* name;
        const char* value;
    } cases[] = {{"response", "a"}, {"Response", "b"}, {"resp", "d"}};
    char value[8];
    for (const auto& c : cases) {
        ASSERT_EQ(SUCCEED, kvr_json_value_of(jp, c.name, value, sizeof(value))) << c.name;
        EXPECT_STREQ(c.value, value);
    }
    for (const char* missing : {"RESPONSE", "respons", "", "v\"", "x"}) {
        kvr_json_set_error("%s", "");
        EXPECT_EQ(nullptr, kvr_json_find_pair(jp, missing));
        EXPECT_EQ(std::string("Can't find pair with name \"") + missing + "\"", kvr_json_last_error());
        EXPECT_EQ(FAIL, kvr_json_value_of(jp, missing, value, sizeof(value)));
    }

    // Array elements are values, never pairs.
    kvr_json_parse array;
    ASSERT_EQ(SUCCEED, kvr_json_enter_by_name(jp, "v", array));
    EXPECT_EQ(nullptr, kvr_json_find_pair(array, "response"));
}

TEST(JsonPairs, NamesUpToTheirLimit) {
    const std::string longest(KVR_JSON_MAX_NAME, 'n');
    const std::string too_long(KVR_JSON_MAX_NAME + 1, 'n');
    const std::string text = "{\"" + too_long + "\":1,\"" + longest + "\":2,\"key\":3}";
    kvr_json_parse jp;
    ASSERT_EQ(SUCCEED, kvr_json_open(text.c_str(), jp));
    char value[8];
    ASSERT_EQ(SUCCEED, kvr_json_value_of(jp, longest.c_str(), value, sizeof(value)));
    EXPECT_STREQ("2", value);
    // A name too long to match does not hide the pairs behind it.
    ASSERT_EQ(SUCCEED, kvr_json_value_of(jp, "key", value, sizeof(value)));
    EXPECT_STREQ("3", value);
    EXPECT_EQ(nullptr, kvr_json_find_pair(jp, too_long.c_str()));
}

TEST(JsonPairs, NextPairNeedsRoomForTheName) {
    kvr_json_parse jp;
    ASSERT_EQ(SUCCEED, kvr_json_open("{\"abcd\" :\t5}", jp));
    char name[5];
    const char* v = kvr_json_next_pair(jp, nullptr, name, 5);
    ASSERT_NE(nullptr, v);
    EXPECT_STREQ("abcd", name);
    EXPECT_EQ('5', *v);
    EXPECT_EQ(nullptr, kvr_json_next_pair(jp, nullptr, name, 4));

    ASSERT_EQ(SUCCEED, kvr_json_open("{\"a\":[1,2]}", jp));
    kvr_json_parse array;
    ASSERT_EQ(SUCCEED, kvr_json_enter_by_name(jp, "a", array));
    EXPECT_EQ(nullptr, kvr_json_next_pair(array, nullptr, name, sizeof(name)));
}

TEST(JsonValues, TypesByTheFirstCharacter) {
    const struct {
        const char* value;
        int type;
    } cases[] = {
        {"\"x\"", KVR_JSON_TYPE_STRING}, {"-1", KVR_JSON_TYPE_INT},   {"0", KVR_JSON_TYPE_INT},
        {"9e9", KVR_JSON_TYPE_INT},      {"[1]", KVR_JSON_TYPE_ARRAY}, {"{}", KVR_JSON_TYPE_OBJECT},
        {"null", KVR_JSON_TYPE_NULL},    {"true", KVR_JSON_TYPE_UNKNOWN}, {"false", KVR_JSON_TYPE_UNKNOWN},
        {"nul", KVR_JSON_TYPE_UNKNOWN},  {"x", KVR_JSON_TYPE_UNKNOWN},
    };
    for (const auto& c : cases) {
        kvr_json_set_error("%s", "");
        EXPECT_EQ(c.type, kvr_json_value_type(c.value)) << c.value;
        if (c.type == KVR_JSON_TYPE_UNKNOWN) {
            EXPECT_EQ(std::string("Invalid type of JSON value \"") + c.value + "\"", kvr_json_last_error());
        } else {
            EXPECT_STREQ("", kvr_json_last_error()) << c.value;
        }
    }
    const std::string long_value = "t" + std::string(100, 'x');
    EXPECT_EQ(KVR_JSON_TYPE_UNKNOWN, kvr_json_value_type(long_value.c_str()));
    EXPECT_EQ("Invalid type of JSON value \"" + long_value.substr(0, 64) + "\"", kvr_json_last_error());
}

TEST(JsonValues, ReadEachKind) {
    const std::string text =
        "{\"s\":\"success\",\"n\":-1.5e3,\"z\":null,\"t\":true,\"f\":false,\"a\":[1],\"o\":{\"k\":1},\"e\":\"\"}";
    kvr_json_parse jp;
    ASSERT_EQ(SUCCEED, kvr_json_open(text.c_str(), jp));
    const struct {
        const char* name;
        int result;
        const char* value;
        int is_null;
        char after;  // the character after the value
    } cases[] = {
        {"s", SUCCEED, "success", 0, ','}, {"n", SUCCEED, "-1.5e3", 0, ','}, {"z", SUCCEED, "", 1, ','},
        {"e", SUCCEED, "", 0, '}'},        {"t", FAIL, nullptr, -1, 0},       {"f", FAIL, nullptr, -1, 0},
        {"a", FAIL, nullptr, -1, 0},       {"o", FAIL, nullptr, -1, 0},
    };
    for (const auto& c : cases) {
        char value[16] = "untouched";
        EXPECT_EQ(c.result, kvr_json_value_of(jp, c.name, value, sizeof(value))) << c.name;
        const char* at = kvr_json_find_pair(jp, c.name);
        ASSERT_NE(nullptr, at);
        int is_null = -1;
        const char* after = kvr_json_read_value(at, value, sizeof(value), &is_null);
        if (c.result == SUCCEED) {
            ASSERT_NE(nullptr, after) << c.name;
            EXPECT_STREQ(c.value, value) << c.name;
            EXPECT_EQ(c.is_null, is_null) << c.name;
            EXPECT_EQ(c.after, *after) << c.name;
        } else {
            EXPECT_EQ(nullptr, after) << c.name;
            EXPECT_EQ(-1, is_null) << c.name;
        }
    }
    char value[16];
    kvr_json_value_of(jp, "t", value, sizeof(value));
    EXPECT_STREQ("Invalid type of JSON value \"true,\"f\":false,\"a\":[1],\"o\":{\"k\":1},\"e\":\"\"}\"",
                 kvr_json_last_error());
}

TEST(JsonValues, StringsMustFitWithTheirNul) {
    const std::string text = "{\"s\":\"abcdef\",\"u\":\"\\u00e9\",\"p\":\"\\ud83d\\ude00\",\"q\":\"a\\\"\"}";
    kvr_json_parse jp;
    ASSERT_EQ(SUCCEED, kvr_json_open(text.c_str(), jp));
    const struct {
        const char* name;
        size_t decoded;  // bytes of the decoded text
    } cases[] = {{"s", 6}, {"u", 2}, {"p", 4}, {"q", 2}};
    for (const auto& c : cases) {
        std::vector<char> buffer(c.decoded + 1, '*');
        EXPECT_EQ(SUCCEED, kvr_json_value_of(jp, c.name, buffer.data(), c.decoded + 1)) << c.name;
        EXPECT_EQ(c.decoded, strlen(buffer.data())) << c.name;
        EXPECT_EQ(FAIL, kvr_json_value_of(jp, c.name, buffer.data(), c.decoded)) << c.name;
        EXPECT_EQ(FAIL, kvr_json_value_of(jp, c.name, buffer.data(), 0)) << c.name;
    }
    const std::string value(3000, 'v');
    const std::string big = "{\"v\":\"" + value + "\"}";
    ASSERT_EQ(SUCCEED, kvr_json_open(big.c_str(), jp));
    std::vector<char> buffer(value.size() + 1);
    ASSERT_EQ(SUCCEED, kvr_json_value_of(jp, "v", buffer.data(), buffer.size()));
    EXPECT_EQ(value, buffer.data());
}

TEST(JsonValues, NumbersAreCutToTheCapacity) {
    kvr_json_parse jp;
    ASSERT_EQ(SUCCEED, kvr_json_open("{\"n\":1234567,\"z\":null}", jp));
    const struct {
        size_t capacity;
        const char* text;
    } cases[] = {{8, "1234567"}, {7, "123456"}, {4, "123"}, {1, ""}};
    for (const auto& c : cases) {
        char value[8] = "*******";
        ASSERT_EQ(SUCCEED, kvr_json_value_of(jp, "n", value, c.capacity)) << c.capacity;
        EXPECT_STREQ(c.text, value);
        const char* at = kvr_json_find_pair(jp, "n");
        EXPECT_EQ(',', *kvr_json_read_value(at, value, c.capacity, nullptr)) << c.capacity;
    }
    char value[1];
    EXPECT_EQ(FAIL, kvr_json_value_of(jp, "n", value, 0));
    EXPECT_EQ(FAIL, kvr_json_value_of(jp, "z", value, 0));
    EXPECT_EQ(SUCCEED, kvr_json_value_of(jp, "z", value, 1));
}

TEST(JsonValues, DecodesEscapesToUtf8) {
    const struct {
        const char* escaped;
        const char* decoded;
    } cases[] = {
        {"\\\"\\\\\\/", "\"\\/"},
        {"\\b\\f\\n\\r\\t", "\b\f\n\r\t"},
        {"\\u0041\\u007a", "Az"},
        {"\\u0080", "\xc2\x80"},
        {"\\u00e9\\u00E9", "\xc3\xa9\xc3\xa9"},
        {"\\u07FF", "\xdf\xbf"},
        {"\\u0800", "\xe0\xa0\x80"},
        {"\\u20ac", "\xe2\x82\xac"},
        {"\\uFFFF", "\xef\xbf\xbf"},
        {"\\ud834\\udd1e", "\xf0\x9d\x84\x9e"},
        {"\\uD83D\\uDE00", "\xf0\x9f\x98\x80"},
        {"\\ud800\\udc00", "\xf0\x90\x80\x80"},
        {"\\udbff\\udfff", "\xf4\x8f\xbf\xbf"},
        // A surrogate without its partner is replaced by U+FFFD.
        {"\\ud800", "\xef\xbf\xbd"},
        {"\\ud800x", "\xef\xbf\xbdx"},
        {"\\udc00", "\xef\xbf\xbd"},
        {"\\udfffa", "\xef\xbf\xbd" "a"},
        {"\\ud800\\ud800", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"\\udd1e\\ud834", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"\\ud800\\u0041", "\xef\xbf\xbd" "A"},
        {"\\ud800\\n", "\xef\xbf\xbd\n"},
        {"\\ud800\\\\udc00", "\xef\xbf\xbd\\udc00"},
        // An escaped NUL cannot live in a NUL-terminated text.
        {"a\\u0000b", "ab"},
        // Any other escaped character stands for itself.
        {"\\x\\'", "x'"},
        {"\xc3\xa9\x7f", "\xc3\xa9\x7f"},
    };
    for (const auto& c : cases) {
        const std::string text = std::string("{\"") + c.escaped + "\":\"" + c.escaped + "\"}";
        kvr_json_parse jp;
        ASSERT_EQ(SUCCEED, kvr_json_open(text.c_str(), jp)) << text << ": " << kvr_json_last_error();
        char name[32], value[32];
        const char* v = kvr_json_next_pair(jp, nullptr, name, sizeof(name));
        ASSERT_NE(nullptr, v) << c.escaped;
        EXPECT_STREQ(c.decoded, name) << c.escaped;
        ASSERT_NE(nullptr, kvr_json_read_value(v, value, sizeof(value), nullptr)) << c.escaped;
        EXPECT_STREQ(c.decoded, value) << c.escaped;
        EXPECT_EQ(0, is_valid_utf8(value)) << c.escaped;
        EXPECT_EQ(v, kvr_json_find_pair(jp, c.decoded)) << c.escaped;
    }
}

TEST(JsonBrackets, EnterMatchesTheSameKind) {
    const struct {
        const char* text;
        int result;
        size_t end;  // offset of the matching bracket
    } cases[] = {
        {"[1,[2,3],{\"a\":\"]\"}]", SUCCEED, 18},
        {"{\"a\":\"\\\"}\"} tail", SUCCEED, 10},
        {"{\"a\":[{}]}", SUCCEED, 9},
        {"[\"\\\\\"]", SUCCEED, 5},
        {"[[]] ]", SUCCEED, 3},
        {"[1}", FAIL, 0},
        {"{[}]", FAIL, 0},
        {"[[]", FAIL, 0},
        {"[", FAIL, 0},
        {"[\"]", FAIL, 0},
        {"{\"a\":\"\\", FAIL, 0},
        {"\"x\"", FAIL, 0},
        {"1", FAIL, 0},
        {"", FAIL, 0},
    };
    for (const auto& c : cases) {
        kvr_json_parse jp;
        kvr_json_set_error("%s", "");
        EXPECT_EQ(c.result, kvr_json_enter(c.text, jp)) << c.text;
        if (c.result == SUCCEED) {
            EXPECT_EQ(c.text, jp.start);
            EXPECT_EQ(c.text + c.end, jp.end) << c.text;
        } else {
            EXPECT_EQ(std::string("Can't open JSON object or array \"") + c.text + "\"", kvr_json_last_error());
        }
    }
    const std::string long_text = "[" + std::string(100, 'x');
    kvr_json_parse jp;
    EXPECT_EQ(FAIL, kvr_json_enter(long_text.c_str(), jp));
    EXPECT_EQ("Can't open JSON object or array \"" + long_text.substr(0, 64) + "\"", kvr_json_last_error());
}

TEST(JsonBrackets, EnterByNameNeedsAContainer) {
    kvr_json_parse jp, inner;
    ASSERT_EQ(SUCCEED, kvr_json_open("{\"s\":\"[]\",\"o\":{\"x\":[1]}}", jp));
    EXPECT_EQ(FAIL, kvr_json_enter_by_name(jp, "s", inner));
    EXPECT_STREQ("Can't open JSON object or array \"\"[]\",\"o\":{\"x\":[1]}}\"", kvr_json_last_error());
    EXPECT_EQ(FAIL, kvr_json_enter_by_name(jp, "x", inner));
    EXPECT_STREQ("Can't find pair with name \"x\"", kvr_json_last_error());
    ASSERT_EQ(SUCCEED, kvr_json_enter_by_name(jp, "o", inner));
    kvr_json_parse array;
    ASSERT_EQ(SUCCEED, kvr_json_enter_by_name(inner, "x", array));
    EXPECT_EQ(std::string("[1]"), std::string(array.start, array.end + 1));
}

TEST(JsonRoundTrip, ReaderAndWriterAgree) {
    const struct {
        const char* text;
        const char* rewritten;
    } cases[] = {
        {"{}", "{}"},
        {" { \"a\" : [ 1 , { \"b\" : null } , \"x\\u00e9\" ] , \"c\" : { } } ",
         "{\"a\":[1,{\"b\":null},\"x\xc3\xa9\"],\"c\":{}}"},
        {"{\"t\":[true,false],\"n\":-0.5e+3,\"s\":\"\\t\\u0001\\/\"}", "{\"t\":[true,false],\"n\":-0.5e+3,\"s\":\"\\t\\u0001/\"}"},
        {"{\"d\":[[],[[]],{\"e\":[{}]}]}", "{\"d\":[[],[[]],{\"e\":[{}]}]}"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.rewritten, json_walk::rewrite(c.text)) << c.text;
}

}  // namespace
