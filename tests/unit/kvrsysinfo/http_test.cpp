#include "kvrsysinfo/common/http.h"

#include <gtest/gtest.h>

#include "kvrsysinfo/item_settings.h"
#include "kvrsysinfo/script_server.h"
#include "kvrsysinfo/unit_helpers.h"

namespace {

TEST(WebPage, RequestText) {
    EXPECT_EQ("GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", build_http_request("localhost", ""));
    EXPECT_EQ("GET /a/b?c=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
              build_http_request("127.0.0.1", "a/b?c=1"));
    EXPECT_EQ(2047u, build_http_request("h", std::string(2047, 'p').c_str()).size());
}

TEST(WebPage, SubstitutesTheFirstMatchingLine) {
    const std::string page = "HTTP/1.1 200 OK\r\nServer: test\r\n\r\nline one\r\nvalue=42\r\nvalue=43";
    struct row {
        const char* pattern;
        const char* output;
        const char* value;  // null: no line matches
    };
    const row rows[] = {
        {"HTTP/1.1 ([0-9]+)", "\\0", "HTTP/1.1 200"},
        {"HTTP/1.1 ([0-9]+)", "\\1", "200"},
        {"value=([0-9]+)$", "\\1", "42"},  // the CR is gone before matching
        {"one$", "\\0", "one"},
        {"absent", "\\0", nullptr},
    };
    for (const row& r : rows) {
        std::optional<std::string> v = substitute_first_line(page, r.pattern, r.output);
        if (r.value == nullptr) {
            EXPECT_FALSE(v.has_value()) << r.pattern;
        } else {
            ASSERT_TRUE(v.has_value()) << r.pattern;
            EXPECT_EQ(r.value, *v) << r.pattern;
        }
    }
}

TEST(WebPage, RefusesBadParameters) {
    const refusal refusals[] = {
        {web_page_get, "web.page.get[a,b,80,d]", "Too many parameters."},
        {web_page_get, "web.page.get[]", "Invalid first parameter."},
        {web_page_get, "web.page.get[,x]", "Invalid first parameter."},
        {web_page_get, "web.page.get[localhost,,65536]", "Invalid third parameter."},
        {web_page_perf, "web.page.perf[localhost,,x]", "Invalid third parameter."},
        {web_page_regexp, "web.page.regexp[localhost,,80]", "Invalid number of parameters."},
        {web_page_regexp, "web.page.regexp[localhost,,80,OK,1,\\0,x]", "Too many parameters."},
        {web_page_regexp, "web.page.regexp[localhost,,80,OK,2147483647]", "Invalid fifth parameter."},
        {web_page_regexp, "web.page.regexp[localhost,,80,OK,-1]", "Invalid fifth parameter."},
    };
    expect_refusals(refusals);
    std::string long_path = "web.page.get[localhost," + std::string(2048, 'p') + "]";
    item_result result;
    EXPECT_EQ(ITEM_FAIL, run_handler(web_page_get, long_path.c_str(), result));
    EXPECT_EQ("Invalid second parameter.", message_of(result));
}

// A host or path with a line break would add headers of the caller's choosing.
TEST(WebPage, RefusesLineBreaksInHostAndPath) {
    item_request request;
    request.key = "web.page.get";
    request.nparam = 2;
    request.params = {std::string("localhost"), std::string("x HTTP/1.1\r\nX-Injected: 1\r\n")};
    item_result result;
    EXPECT_EQ(ITEM_FAIL, web_page_get(request, result));
    EXPECT_EQ("Invalid second parameter.", message_of(result));

    request.params = {std::string("localhost\nX-Injected: 1"), std::string("")};
    item_result second;
    EXPECT_EQ(ITEM_FAIL, web_page_regexp({"web.page.regexp", 4, {request.params[0], std::string(""), std::string("80"), std::string("OK")}}, second));
    EXPECT_EQ("Invalid first parameter.", message_of(second));
}

class WebPageFetch : public ::testing::Test {
protected:
    void SetUp() override {
        item_settings s = get_item_settings();
        s.timeout = 1;
        set_item_settings(s);
    }
    void TearDown() override {
        item_settings s = get_item_settings();
        s.timeout = 3;
        set_item_settings(s);
    }
};

TEST_F(WebPageFetch, GetSendsTheRequestAndReturnsTheResponse) {
    script_server server({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi\r\n\r\n"}, true);
    std::string key = "web.page.get[localhost,,"  + std::to_string(server.port()) + "]";
    // The name is not resolved here: the address is the literal, the Host header the parameter.
    key = "web.page.get[127.0.0.1,index.html," + std::to_string(server.port()) + "]";
    item_result result;
    ASSERT_EQ(ITEM_OK, run_handler(web_page_get, key.c_str(), result));
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", *get_result_text(result));
}

TEST_F(WebPageFetch, RegexpAndPerfOverALoopbackServer) {
    script_server server({"HTTP/1.1 404 Not Found\r\n", "\r\nmissing\r\n"}, true, 20);
    item_result result;
    std::string key = "web.page.regexp[127.0.0.1,,"  + std::to_string(server.port()) + ",^HTTP/[0-9.]+ ([0-9]+),,\\1]";
    ASSERT_EQ(ITEM_OK, run_handler(web_page_regexp, key.c_str(), result));
    EXPECT_EQ("404", *get_result_text(result));

    script_server page({"HTTP/1.1 200 OK\r\n\r\n"}, true);
    item_result perf;
    key = "web.page.perf[127.0.0.1,," + std::to_string(page.port()) + "]";
    ASSERT_EQ(ITEM_OK, run_handler(web_page_perf, key.c_str(), perf));
    EXPECT_GT(*get_result_double(perf), 0.0);
}

TEST_F(WebPageFetch, FailuresAreEmptyValues) {
    unsigned short port = closed_port();
    std::string tail = "127.0.0.1,," + std::to_string(port);
    item_result get, perf, regexp;
    ASSERT_EQ(ITEM_OK, run_handler(web_page_get, ("web.page.get[" + tail + "]").c_str(), get));
    EXPECT_EQ("", *get_result_text(get));
    ASSERT_EQ(ITEM_OK, run_handler(web_page_perf, ("web.page.perf[" + tail + "]").c_str(), perf));
    EXPECT_EQ(0.0, *get_result_double(perf));
    ASSERT_EQ(ITEM_OK, run_handler(web_page_regexp, ("web.page.regexp[" + tail + ",.]").c_str(), regexp));
    EXPECT_EQ("", *get_result_text(regexp));

    script_server silent({""});  // accepts and never answers
    item_result stalled;
    ASSERT_EQ(ITEM_OK, run_handler(web_page_get, ("web.page.get[127.0.0.1,," + std::to_string(silent.port()) + "]").c_str(), stalled));
    EXPECT_EQ("", *get_result_text(stalled));
    EXPECT_NE(std::string::npos, silent.received().find("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
}

}  // namespace
