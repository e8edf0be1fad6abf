#include "kvrcommon/addr.h"

#include <gtest/gtest.h>

namespace {

TEST(Addr, Ip4) {
    for (const char* ok : {"1.2.3.4", "999.999.999.999", "0.0.0.0"}) EXPECT_EQ(0, is_ip4(ok)) << ok;
    for (const char* bad : {"1.2.3", "1.2.3.4.5", "1..2.3", "1.2.3.1234", "", "a.b.c.d", "1.2.3.4 ", ".1.2.3"})
        EXPECT_EQ(-1, is_ip4(bad)) << bad;
}

TEST(Addr, Ip6) {
    for (const char* ok : {"::1", "fe80::1", "1:2:3:4:5:6:7:8", "FE80::ABCD:1", "1::"}) EXPECT_EQ(0, is_ip6(ok)) << ok;
    for (const char* bad : {"::", "1:2", "1::2::3", "12345::1", "::ffff:1.2.3.4", "", "g::1", "1:2:3:4:5:6:7:8:9"})
        EXPECT_EQ(-1, is_ip6(bad)) << bad;
    EXPECT_EQ(0, is_ip("::1"));
    EXPECT_EQ(0, is_ip("10.0.0.1"));
    EXPECT_EQ(-1, is_ip("localhost"));
}

TEST(Addr, HostNames) {
    std::string error;
    EXPECT_EQ(0, validate_host_name(std::string(128, 'a'), &error));
    EXPECT_EQ(-1, validate_host_name(std::string(129, 'a'), &error));
    EXPECT_EQ("name is too long (max 128 characters)", error);
    EXPECT_EQ(-1, validate_host_name("web/01", &error));
    EXPECT_EQ("name contains invalid character '/'", error);
    EXPECT_EQ(0, validate_host_name("my host_1.example-x", nullptr));
    EXPECT_EQ(-1, validate_host_name("", &error));
    EXPECT_EQ("name is empty", error);
    EXPECT_EQ(-1, validate_host_name("h\xc3\xa9", &error));
    EXPECT_EQ("name contains invalid character '\xc3'", error);
}

TEST(Addr, ActiveServer) {
    const struct {
        const char* text;
        int rc;
        const char* host;
        uint16_t port;
    } cases[] = {
        {"[::1]:10052", 0, "::1", 10052},
        {"::1", 0, "::1", 10051},
        {"[::1]", 0, "::1", 10051},
        {"server", 0, "server", 10051},
        {"server:0", 0, "server", 0},
        {"server:65535", 0, "server", 65535},
        {"server:", -1, nullptr, 0},
        {"server:65536", -1, nullptr, 0},
        {"server:x", -1, nullptr, 0},
        {"[server]:1", -1, nullptr, 0},
        {"[::1", -1, nullptr, 0},
        {"[::1]x", -1, nullptr, 0},
        {"[::1]:", -1, nullptr, 0},
        {"10.0.0.1:80", 0, "10.0.0.1", 80},
        {"", 0, "", 10051},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string host = "unchanged";
        uint16_t port = 1;
        EXPECT_EQ(c.rc, parse_active_server(c.text, &host, &port, 10051));
        if (c.rc != 0) continue;
        EXPECT_EQ(c.host, host);
        EXPECT_EQ(c.port, port);
    }
}

}  // namespace
