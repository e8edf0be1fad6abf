#include "kvrsysinfo/user_command.h"

#include <gtest/gtest.h>

#include "kvrsysinfo/item_settings.h"

namespace {

const char* special_message =
    "special characters \"\\, ', \", `, *, ?, [, ], {, }, ~, $, !, &, ;, (, ), <, >, |, #, @, 0x0a\" are not allowed "
    "in the parameters";

struct build_case {
    const char* command;
    const char* key;
    int rc;
    const char* result;  // or the error
};

TEST(UserCommand, Substitution) {
    const build_case cases[] = {
        {"echo $1$2", "echo.p[a,b]", 0, "echo ab"},
        {"echo $1$2", "echo.p", 0, "echo "},
        {"echo $0", "echo.p[a]", 0, "echo echo $0"},
        {"echo $$1", "echo.p[a]", 0, "echo $1"},
        {"echo $x $", "echo.p[a]", 0, "echo $x $"},
        {"echo $9", "echo.p[1,2,3,4,5,6,7,8,9,10]", 0, "echo 9"},
        {"echo $1", "echo.p[a;b]", -1, special_message},
        {"echo $2", "echo.p[a;b,ok]", 0, "echo ok"},  // only referenced parameters are checked
        {"echo $1", "echo.p[\"line\nfeed\"]", -1, special_message},
    };
    for (const build_case& c : cases) {
        SCOPED_TRACE(c.key);
        item_request request;
        ASSERT_EQ(0, parse_item_request(c.key, &request));
        std::string out, error;
        ASSERT_EQ(c.rc, build_user_command(c.command, request, &out, &error));
        EXPECT_EQ(c.result, c.rc == 0 ? out : error);
    }
}

TEST(UserCommand, UnsafeParametersAllowed) {
    { item_settings s = get_item_settings(); s.unsafe_user_parameters = 1; set_item_settings(std::move(s)); }
    item_request request;
    ASSERT_EQ(0, parse_item_request("echo.p[a;b]", &request));
    std::string out, error;
    EXPECT_EQ(0, build_user_command("echo $1", request, &out, &error));
    EXPECT_EQ("echo a;b", out);
    { item_settings s = get_item_settings(); s.unsafe_user_parameters = 0; set_item_settings(std::move(s)); }
}

}  // namespace
