// The JSON writer: in-place insertion, escaping, closing and buffer growth.
#include "kvrjson/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "kvrjson/json_parser.h"

namespace {

// The text must open as a document after every writer call.
void expect_valid(const kvr_json& j) {
    kvr_json_parse jp;
    EXPECT_EQ(SUCCEED, kvr_json_open(j.buffer.c_str(), jp)) << j.buffer << ": " << kvr_json_last_error();
}

TEST(JsonWriter, InitGivesAnEmptyObjectWithTheInsertionPointInside) {
    kvr_json j;
    kvr_json_init(j, 0);
    EXPECT_EQ("{}", j.buffer);
    EXPECT_EQ(1u, j.offset);
    EXPECT_EQ(1, j.level);
    EXPECT_EQ(0, j.status);
    expect_valid(j);
    kvr_json_free(j);
}

TEST(JsonWriter, PairsAreSeparatedByOneCommaWithoutBlanks) {
    kvr_json j;
    kvr_json_init(j, 4096);
    kvr_json_add_string(j, "request", "active checks", KVR_JSON_TYPE_STRING);
    EXPECT_EQ(1, j.status);
    kvr_json_add_string(j, "host", "web 1", KVR_JSON_TYPE_STRING);
    EXPECT_EQ("{\"request\":\"active checks\",\"host\":\"web 1\"}", j.buffer);
    EXPECT_EQ(j.buffer.size() - 1, j.offset);
    kvr_json_free(j);
}

TEST(JsonWriter, NestedElementsAreInsertedInPlaceAndCloseStepsOut) {
    kvr_json j;
    kvr_json_init(j, 4096);
    const struct {
        std::function<void()> add;
        const char* text;
        int level;
    } steps[] = {
        {[&] { kvr_json_add_array(j, "data"); }, "{\"data\":[]}", 2},
        {[&] { kvr_json_add_object(j, nullptr); }, "{\"data\":[{}]}", 3},
        {[&] { kvr_json_add_string(j, "key", "a", KVR_JSON_TYPE_STRING); }, "{\"data\":[{\"key\":\"a\"}]}", 3},
        {[&] { kvr_json_add_uint64(j, "n", 7); }, "{\"data\":[{\"key\":\"a\",\"n\":7}]}", 3},
        {[&] { EXPECT_EQ(SUCCEED, kvr_json_close(j)); }, "{\"data\":[{\"key\":\"a\",\"n\":7}]}", 2},
        {[&] { kvr_json_add_object(j, nullptr); }, "{\"data\":[{\"key\":\"a\",\"n\":7},{}]}", 3},
        {[&] { EXPECT_EQ(SUCCEED, kvr_json_close(j)); }, "{\"data\":[{\"key\":\"a\",\"n\":7},{}]}", 2},
        {[&] { EXPECT_EQ(SUCCEED, kvr_json_close(j)); }, "{\"data\":[{\"key\":\"a\",\"n\":7},{}]}", 1},
        {[&] { kvr_json_add_uint64(j, "clock", 12); }, "{\"data\":[{\"key\":\"a\",\"n\":7},{}],\"clock\":12}", 1},
    };
    for (const auto& s : steps) {
        s.add();
        EXPECT_EQ(s.text, j.buffer);
        EXPECT_EQ(s.level, j.level) << s.text;
        expect_valid(j);
    }
    kvr_json_free(j);
}

TEST(JsonWriter, CloseAtTheTopLevelFailsAndChangesNothing) {
    kvr_json j;
    kvr_json_init(j, 4096);
    kvr_json_add_array(j, "data");
    kvr_json_add_object(j, nullptr);
    kvr_json_add_string(j, "v", "1", KVR_JSON_TYPE_INT);
    EXPECT_EQ(SUCCEED, kvr_json_close(j));
    EXPECT_EQ(SUCCEED, kvr_json_close(j));
    EXPECT_EQ(1, j.level);
    EXPECT_EQ(j.buffer.size() - 1, j.offset);

    kvr_json_set_error("%s", "");
    const kvr_json before = j;
    EXPECT_EQ(FAIL, kvr_json_close(j));
    EXPECT_STREQ("cannot close top level object", kvr_json_last_error());
    EXPECT_EQ(before.buffer, j.buffer);
    EXPECT_EQ(before.offset, j.offset);
    EXPECT_EQ(before.level, j.level);
    EXPECT_EQ(before.status, j.status);
    EXPECT_EQ("{\"data\":[{\"v\":1}]}", j.buffer);
    kvr_json_free(j);
}

TEST(JsonWriter, ArraysHoldValuesWithoutNames) {
    kvr_json j;
    kvr_json_init(j, 4096);
    kvr_json_add_array(j, "a");
    kvr_json_add_string(j, nullptr, "1", KVR_JSON_TYPE_INT);
    kvr_json_add_string(j, nullptr, "x", KVR_JSON_TYPE_STRING);
    kvr_json_add_array(j, nullptr);
    kvr_json_add_string(j, nullptr, nullptr, KVR_JSON_TYPE_INT);
    EXPECT_EQ("{\"a\":[1,\"x\",[null]]}", j.buffer);
    expect_valid(j);
    kvr_json_free(j);
}

TEST(JsonWriter, EscapesControlCharactersQuoteAndBackslash) {
    const struct {
        const char* raw;
        const char* written;
    } cases[] = {
        {"\b", "\\b"},
        {"\t", "\\t"},
        {"\n", "\\n"},
        {"\f", "\\f"},
        {"\r", "\\r"},
        {"\"", "\\\""},
        {"\\", "\\\\"},
        {"\x01", "\\u0001"},
        {"\x1b", "\\u001b"},
        {"\x1f", "\\u001f"},
        {"\x7f", "\\u007f"},
        {" ", " "},
        {"/", "/"},
        {"~", "~"},
        {"\xc3\xa9", "\xc3\xa9"},          // UTF-8 passes unchanged
        {"\x80\xff", "\x80\xff"},          // so does any byte from 0x80 up
        {"a\tb\x01", "a\\tb\\u0001"},
        // Plain stretches before, between and after escapes, and escapes side by side.
        {"\"lead", "\\\"lead"},
        {"trail\\", "trail\\\\"},
        {"user \"admin\" logged in\r\n", "user \\\"admin\\\" logged in\\r\\n"},
        {"\x1f\x7f\t~\x80", "\\u001f\\u007f\\t~\x80"},
    };
    for (const auto& c : cases) {
        kvr_json j;
        kvr_json_init(j, 0);
        kvr_json_add_string(j, c.raw, c.raw, KVR_JSON_TYPE_STRING);
        EXPECT_EQ(std::string("{\"") + c.written + "\":\"" + c.written + "\"}", j.buffer) << c.written;

        kvr_json_init(j, 0);
        kvr_json_add_string(j, "n", c.raw, KVR_JSON_TYPE_INT);
        EXPECT_EQ(std::string("{\"n\":") + c.written + "}", j.buffer) << c.written;
        kvr_json_free(j);
    }
}

TEST(JsonWriter, NullValueIsTheBareWordWhateverTheKind) {
    for (int kind : {KVR_JSON_TYPE_STRING, KVR_JSON_TYPE_INT}) {
        kvr_json j;
        kvr_json_init(j, 0);
        kvr_json_add_string(j, "source", nullptr, kind);
        EXPECT_EQ("{\"source\":null}", j.buffer);
        kvr_json_free(j);
    }
}

TEST(JsonWriter, Uint64IsWrittenAsUnquotedDecimal) {
    const struct {
        uint64_t number;
        const char* text;
    } cases[] = {{0, "0"}, {10050, "10050"}, {UINT64_MAX, "18446744073709551615"}};
    for (const auto& c : cases) {
        kvr_json j;
        kvr_json_init(j, 0);
        kvr_json_add_uint64(j, "port", c.number);
        EXPECT_EQ(std::string("{\"port\":") + c.text + "}", j.buffer);
        kvr_json_free(j);
    }
}

TEST(JsonWriter, ReservesTheStaticAreaOrExactlyALargerInitialSize) {
    const struct {
        size_t initial;
        uint64_t allocated;
    } cases[] = {{0, 4096}, {1, 4096}, {4096, 4096}, {4097, 4097}, {10000, 10000}};
    for (const auto& c : cases) {
        kvr_json j;
        kvr_json_init(j, c.initial);
        EXPECT_EQ(c.allocated, j.allocated) << c.initial;
        EXPECT_GE(j.buffer.capacity() + 1, j.allocated);
        kvr_json_free(j);
        EXPECT_EQ(0u, j.allocated);
        EXPECT_TRUE(j.buffer.empty());
    }
}

TEST(JsonWriter, GrowsByDoublingAndKeepsTheContent) {
    const struct {
        size_t initial;
        uint64_t grown;
    } cases[] = {{4096, 8192}, {5000, 10000}};
    for (const auto& c : cases) {
        kvr_json j;
        kvr_json_init(j, c.initial);
        kvr_json_add_array(j, "data");
        std::string expected = "{\"data\":[";
        const std::string value(100, 'v');
        for (int i = 0; j.buffer.size() + 1 <= c.initial; ++i) {
            kvr_json_add_string(j, nullptr, value.c_str(), KVR_JSON_TYPE_STRING);
            expected += (i == 0 ? "\"" : ",\"") + value + "\"";
        }
        EXPECT_EQ(expected + "]}", j.buffer);
        EXPECT_GT(j.buffer.size() + 1, c.initial);
        EXPECT_EQ(c.grown, j.allocated);
        EXPECT_GE(j.buffer.capacity() + 1, j.allocated);
        expect_valid(j);
        kvr_json_free(j);
    }
}

TEST(JsonWriter, NamesAreEscapedAndAlwaysQuoted) {
    kvr_json j;
    kvr_json_init(j, 0);
    kvr_json_add_object(j, "a\"b");
    kvr_json_add_array(j, "");
    EXPECT_EQ("{\"a\\\"b\":{\"\":[]}}", j.buffer);
    expect_valid(j);
    kvr_json_free(j);
}

TEST(JsonWriter, EachThreadHasItsOwnErrorText) {
    kvr_json_set_error("%s", "main thread");
    std::string seen_before, seen_after;
    std::thread other([&] {
        seen_before = kvr_json_last_error();
        kvr_json j;
        kvr_json_init(j, 0);
        kvr_json_close(j);
        seen_after = kvr_json_last_error();
        kvr_json_free(j);
    });
    other.join();
    EXPECT_EQ("", seen_before);
    EXPECT_EQ("cannot close top level object", seen_after);
    EXPECT_STREQ("main thread", kvr_json_last_error());
}

}  // namespace
