#include "kvrsysinfo/item_key.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using param = std::optional<std::string>;

struct request_case {
    const char* text;
    bool valid;
    const char* key;
    std::vector<param> params;  // empty with nparam 0 for a key without brackets
};

const request_case request_cases[] = {
    {"agent.ping", true, "agent.ping", {}},
    {"system.cpu.load[all,avg1]", true, "system.cpu.load", {"all", "avg1"}},
    {"key[]", true, "key", {""}},
    {"key[ ]", true, "key", {""}},
    {"key[,]", true, "key", {"", ""}},
    {"key[x,]", true, "key", {"x", ""}},
    {"key[\"x,y\",z]", true, "key", {"x,y", "z"}},
    {"key[ \"x\" , y ]", true, "key", {"x", "y "}},
    {"key[\"a\\\"b\"]", true, "key", {"a\"b"}},
    {"key[\\\"a]", true, "key", {"\\\"a"}},
    {"key[x\"y]", true, "key", {"x\"y"}},
    {"key[\"x\"y]", false, nullptr, {}},
    {"key[\"\"\"]", false, nullptr, {}},
    {"key[[1,2],3]", true, "key", {"1,2", "3"}},
    {"key[[1, \"b\" ,[c]],d]", true, "key", {"1,\"b\",[c]", "d"}},
    {"key[[a,b]x]", false, nullptr, {}},
    {"key[ [a] ]", true, "key", {"a"}},
    {"key[a[b],c]", true, "key", {"a[b]", "c"}},
    {"key[x][y]", true, "key", {"x][y"}},
    {"key[\"x\"][y]", false, nullptr, {}},
    {"key[x]]", true, "key", {"x]"}},
    {"key[x", false, nullptr, {}},
    {"key[x]y", false, nullptr, {}},
    {"key [x]", false, nullptr, {}},
    {"[x]", false, nullptr, {}},
    {"key[[\"a\\\"b\"]]", true, "key", {std::nullopt}},
    {"", false, nullptr, {}},
    {"key[", false, nullptr, {}},
    {"k\xc3\xa9y", false, nullptr, {}},
};

TEST(ItemKey, RequestGrammar) {
    for (const request_case& c : request_cases) {
        SCOPED_TRACE(c.text);
        item_request request;
        int rc = parse_item_request(c.text, &request);
        if (!c.valid) {
            EXPECT_EQ(-1, rc);
            continue;
        }
        ASSERT_EQ(0, rc);
        EXPECT_EQ(c.key, request.key);
        ASSERT_EQ(static_cast<int>(c.params.size()), request.nparam);
        for (size_t i = 0; i < c.params.size(); ++i) {
            const char* got = get_request_param(request, static_cast<int>(i));
            if (c.params[i])
                EXPECT_STREQ(c.params[i]->c_str(), got == nullptr ? "(null)" : got) << "parameter " << i;
            else
                EXPECT_EQ(nullptr, got) << "parameter " << i;
        }
        EXPECT_EQ(nullptr, get_request_param(request, request.nparam));
        EXPECT_EQ(nullptr, get_request_param(request, -1));
    }
}

TEST(ItemKey, ArrayParameterIsAParameterTextAgain) {
    item_request request;
    ASSERT_EQ(0, parse_item_request("key[[1, \"b\" ,[c]],d]", &request));
    const char* inner = get_request_param(request, 0);
    ASSERT_EQ(3, count_key_params(inner));
    char buffer[16];
    ASSERT_EQ(0, copy_key_param(inner, 2, buffer, sizeof(buffer)));
    EXPECT_STREQ("b", buffer);
    ASSERT_EQ(0, copy_key_param(inner, 3, buffer, sizeof(buffer)));
    EXPECT_STREQ("c", buffer);
}

// Every parameter of a request is what extracting it alone gives, also after
// a parameter that cannot be extracted and in a key of a million parameters
// (whose extraction must not start over for each one).
TEST(ItemKey, RequestParamsMatchSingleExtraction) {
    const std::string many = "key[" + std::string(999999, ',') + "last]";
    const std::string texts[] = {
        "key[a,\"b,c\",[d,[e]],,\"\" ,f ]",
        "key[[\"a\\\"b\"],x,y]",  // the first cannot be extracted, nor can those after it
        "key[x,[\"a\\\"b\"],\"y\"]",
        "key[ [a] , [b,c] ,d]",
        many,
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        item_request request;
        ASSERT_EQ(0, parse_item_request(text.c_str(), &request));
        std::string params;
        ASSERT_EQ(2, split_item_key(text.c_str(), nullptr, &params));
        ASSERT_EQ(count_key_params(params.c_str()), request.nparam);
        for (int i = 0; i < request.nparam; ++i) {
            const std::optional<std::string> alone = dup_key_param(params.c_str(), i + 1);
            const char* got = get_request_param(request, i);
            ASSERT_EQ(alone.has_value(), got != nullptr) << "parameter " << i;
            if (alone) {
                ASSERT_EQ(*alone, got) << "parameter " << i;
            }
            if (text.size() > 100 && i == 2) i = request.nparam - 3;  // the ends of the long key, not all of it
        }
    }
    item_request request;
    ASSERT_EQ(0, parse_item_request(many.c_str(), &request));
    ASSERT_EQ(1000000, request.nparam);
    EXPECT_STREQ("", get_request_param(request, 999998));
    EXPECT_STREQ("last", get_request_param(request, 999999));
}

struct split_case {
    const char* text;
    int result;
    const char* name;
    const char* params;
};

TEST(ItemKey, SplitItemKey) {
    const split_case cases[] = {
        {"agent.ping", 1, "agent.ping", ""},
        {"key[a]", 2, "key", "a"},
        {"key[]", 2, "key", ""},
        {"key[x]]", 2, "key", "x]"},
        {"key[a]x", 0, nullptr, nullptr},
        {"key [a]", 0, nullptr, nullptr},
        {"key[", 0, nullptr, nullptr},
        {"key]", 0, nullptr, nullptr},
        {"[a]", 0, nullptr, nullptr},
    };
    for (const split_case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string name, params;
        ASSERT_EQ(c.result, split_item_key(c.text, &name, &params));
        if (c.result == 0) continue;
        EXPECT_EQ(c.name, name);
        EXPECT_EQ(c.params, params);
    }
}

TEST(ItemKey, SplitItemKeyFixedRefusesWhatDoesNotFit) {
    char name[4], params[4];
    EXPECT_EQ(2, split_item_key_fixed("key[abc]", name, sizeof(name), params, sizeof(params)));
    EXPECT_STREQ("key", name);
    EXPECT_STREQ("abc", params);
    EXPECT_EQ(0, split_item_key_fixed("keys[a]", name, sizeof(name), params, sizeof(params)));
    EXPECT_EQ(0, split_item_key_fixed("key[abcd]", name, sizeof(name), params, sizeof(params)));
    EXPECT_EQ(2, split_item_key_fixed("key[abcd]", nullptr, 0, nullptr, 0));
    EXPECT_EQ(1, split_item_key_fixed("key", name, sizeof(name), params, sizeof(params)));
    EXPECT_STREQ("", params);
}

TEST(ItemKey, CountParams) {
    EXPECT_EQ(0, count_key_params(nullptr));
    EXPECT_EQ(1, count_key_params(""));
    EXPECT_EQ(3, count_key_params("a,b,c"));
    EXPECT_EQ(2, count_key_params("[a,b],c"));
    EXPECT_EQ(1, count_key_params("[[a],[b]]"));
    EXPECT_EQ(0, count_key_params("[a"));
    EXPECT_EQ(0, count_key_params("\"a"));
}

TEST(ItemKey, CopyParamBufferLimits) {
    char buffer[3];
    EXPECT_EQ(0, copy_key_param("ab,abc", 1, buffer, 3));
    EXPECT_STREQ("ab", buffer);
    EXPECT_EQ(1, copy_key_param("ab,abc", 2, buffer, 3));
    EXPECT_EQ(1, copy_key_param("a", 1, buffer, 0));
    EXPECT_EQ(0, copy_key_param("", 1, buffer, 3));
    EXPECT_STREQ("", buffer);
    EXPECT_EQ(1, copy_key_param("", 2, buffer, 3));
    EXPECT_EQ(1, copy_key_param("a,b", 3, buffer, 3));
    EXPECT_EQ(1, copy_key_param("a,b", 0, buffer, 3));

    size_t length = 99;
    EXPECT_EQ(0, key_param_length("\"a\\\"b\",x", 1, &length));
    EXPECT_EQ(3u, length);
    EXPECT_EQ(1, key_param_length("a", 2, &length));
    EXPECT_EQ(std::optional<std::string>("a\"b"), dup_key_param("\"a\\\"b\",x", 1));
    EXPECT_EQ(std::nullopt, dup_key_param("a", 2));
}

struct validate_case {
    const char* text;
    int result;
    long position;
};

TEST(ItemKey, ValidateKey) {
    const validate_case cases[] = {
        {"agent.ping:", 0, 10},
        {"key[a][b]:", 0, 9},
        {"key[\"x\"][y]:", 0, 11},
        {"key[[a], b]:", 0, 11},
        {"key[a[b],c]", 0, 8},
        {"key[x", -1, 5},
        {"key[", -1, 4},
        {"[x]", -1, 0},
        {"key[\"x\"y]", -1, 7},
        {"key[\"a\\\"b\"]=x", 0, 11},
        {"key[[a]x]", -1, 7},
        {"key[[a]]:", 0, 8},
        {"agent.ping", 0, 10},
    };
    for (const validate_case& c : cases) {
        SCOPED_TRACE(c.text);
        const char* cursor = c.text;
        EXPECT_EQ(c.result, validate_key(&cursor));
        EXPECT_EQ(c.position, cursor - c.text);
    }
}

TEST(ItemKey, KeyNameCharacters) {
    for (char c : std::string("azAZ09-._")) EXPECT_EQ(0, is_key_name_char(c)) << c;
    for (char c : std::string(" [],\"/:*\x80\xff")) EXPECT_EQ(-1, is_key_name_char(c)) << static_cast<int>(c);
}

}  // namespace
