#include "kvrsysinfo/common/net.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "kvrsysinfo/item_settings.h"
#include "kvrsysinfo/unit_helpers.h"
#include "kvrsysinfo/script_server.h"

namespace {

TEST(TcpValidators, JudgeGreetingLines) {
    struct row {
        tcp_validator validator;
        const char* line;
        tcp_expect verdict;
    };
    const row rows[] = {
        {validate_smtp, "220 mail ESMTP", TCP_EXPECT_MATCH},
        {validate_smtp, "220", TCP_EXPECT_MATCH},
        {validate_smtp, "220-first of several", TCP_EXPECT_SKIP},
        {validate_smtp, "2200 odd", TCP_EXPECT_FAIL},
        {validate_smtp, "554 go away", TCP_EXPECT_FAIL},
        {validate_ftp, "220 ready", TCP_EXPECT_MATCH},
        {validate_ftp, "220-banner", TCP_EXPECT_SKIP},
        {validate_ftp, "220", TCP_EXPECT_SKIP},
        {validate_pop, "+OK dovecot", TCP_EXPECT_MATCH},
        {validate_pop, "-ERR", TCP_EXPECT_FAIL},
        {validate_nntp, "200 posting ok", TCP_EXPECT_MATCH},
        {validate_nntp, "201 no posting", TCP_EXPECT_MATCH},
        {validate_nntp, "400 gone", TCP_EXPECT_FAIL},
        {validate_imap, "* OK [CAPABILITY IMAP4rev1] ready", TCP_EXPECT_MATCH},
        {validate_imap, "* BYE", TCP_EXPECT_FAIL},
    };
    for (const row& r : rows) EXPECT_EQ(r.verdict, r.validator(r.line)) << r.line;
}

TEST(SshBanner, FindsTheProtocolLine) {
    struct row {
        const char* text;
        bool found;
        int major, minor;
    };
    const row rows[] = {
        {"SSH-2.0-OpenSSH_9.2\r\n", true, 2, 0},
        {"Welcome to the host\r\nSSH-1.99-old\n", true, 1, 99},
        {"SSH-2.0-OpenSSH_9.2", false, 0, 0},  // no line feed: not examined
        {"SSH-2.0-\r\n", false, 0, 0},          // nothing after the dash
        {"SSH-x.0-name\n", false, 0, 0},
        {"ssh-2.0-name\n", false, 0, 0},
        // Six digits at most on each side of the dot; longer figures never overflow.
        {"SSH-999999.999999-x\n", true, 999999, 999999},
        {"SSH-1234567.0-x\n", false, 0, 0},
        {"SSH-11111111111111111111.0-x\n", false, 0, 0},
        {"SSH-2.11111111111111111111-x\n", false, 0, 0},
        {"SSH-99999999999999999999.0-x\nSSH-2.0-next\n", true, 2, 0},
        {"", false, 0, 0},
    };
    for (const row& r : rows) {
        int major = -1, minor = -1;
        EXPECT_EQ(r.found, find_ssh_banner(r.text, &major, &minor)) << r.text;
        if (r.found) {
            EXPECT_EQ(r.major, major);
            EXPECT_EQ(r.minor, minor);
        }
    }
}

TEST(Ntp, RequestCarriesVersionModeAndTime) {
    unsigned char request[48];
    build_ntp_request(3913056000.5, request);
    EXPECT_EQ(0x1B, request[0]);
    const unsigned char seconds[4] = {0xE9, 0x3C, 0x7F, 0x00};  // 3913056000
    EXPECT_EQ(0, memcmp(request + 40, seconds, 4));
    EXPECT_EQ(0x80, request[44]);
    for (int i = 1; i < 40; i++) EXPECT_EQ(0, request[i]) << i;
}

TEST(Ntp, JudgesReplies) {
    unsigned char request[48];
    build_ntp_request(3913056000.25, request);
    auto good = [&] {
        std::vector<unsigned char> r(48, 0);
        r[0] = (3 << 3) | 4;
        r[1] = 2;
        memcpy(r.data() + 24, request + 40, 8);
        r[40] = 0xE9;
        return r;
    };
    struct row {
        const char* name;
        void (*spoil)(std::vector<unsigned char>&);
        const char* why;  // null: accepted
    };
    const row rows[] = {
        {"valid", [](std::vector<unsigned char>&) {}, nullptr},
        {"short", [](std::vector<unsigned char>& r) { r.resize(47); }, "invalid response size: 47"},
        {"originate", [](std::vector<unsigned char>& r) { r[31] ^= 1; },
         "originate timestamp in the response does not match"},
        {"version 4", [](std::vector<unsigned char>& r) { r[0] = (4 << 3) | 4; }, "invalid NTP version in the response: 4"},
        {"client mode", [](std::vector<unsigned char>& r) { r[0] = (3 << 3) | 3; }, "invalid mode in the response: 3"},
        {"stratum 16", [](std::vector<unsigned char>& r) { r[1] = 16; }, "invalid stratum in the response: 16"},
        {"no transmit time", [](std::vector<unsigned char>& r) { memset(r.data() + 40, 0, 8); },
         "invalid transmit timestamp in the response"},
    };
    for (const row& c : rows) {
        std::vector<unsigned char> reply = good();
        c.spoil(reply);
        std::string why;
        EXPECT_EQ(c.why == nullptr ? 1 : 0, check_ntp_reply(reply.data(), reply.size(), request, &why)) << c.name;
        if (c.why != nullptr) {
            EXPECT_NE(std::string::npos, why.find(c.why)) << c.name << ": " << why;
        }
    }
}

std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

TEST(Telnet, AnswersOptionsAndKeepsData) {
    struct row {
        std::string in;
        std::string text;
        std::string answers;
    };
    const row rows[] = {
        {bytes({255, 253, 1, 255, 251, 3}) + "login: ", "login: ", bytes({255, 252, 1, 255, 253, 3})},
        {bytes({255, 253, 3, 255, 251, 1}), "", bytes({255, 251, 3, 255, 254, 1})},
        {bytes({255, 252, 5, 255, 254, 6}), "", bytes({255, 254, 5, 255, 252, 6})},
        {"a" + bytes({255, 255}) + "b" + bytes({255, 241}) + "c", "a" + bytes({255}) + "bc", ""},
    };
    for (const row& r : rows) {
        telnet_parser parser;
        std::string text, answers;
        telnet_feed(parser, reinterpret_cast<const unsigned char*>(r.in.data()), r.in.size(), &text, &answers);
        EXPECT_EQ(r.text, text);
        EXPECT_EQ(r.answers, answers);
    }
    // A command split across two reads is still answered once, whole.
    telnet_parser parser;
    std::string text, answers;
    std::string a = bytes({255, 253}), b = bytes({3}) + "x";
    telnet_feed(parser, reinterpret_cast<const unsigned char*>(a.data()), a.size(), &text, &answers);
    telnet_feed(parser, reinterpret_cast<const unsigned char*>(b.data()), b.size(), &text, &answers);
    EXPECT_EQ("x", text);
    EXPECT_EQ(bytes({255, 251, 3}), answers);
}

TEST(Telnet, LoginPromptIsALastColon) {
    EXPECT_TRUE(telnet_is_login_prompt("Debian GNU/Linux\r\nlogin: "));
    EXPECT_TRUE(telnet_is_login_prompt("Password:"));
    EXPECT_FALSE(telnet_is_login_prompt("login: x"));
    EXPECT_FALSE(telnet_is_login_prompt("   "));
    EXPECT_FALSE(telnet_is_login_prompt("login:\r\n"));
}

TEST(Dns, TypeNamesAndCodes) {
    EXPECT_EQ(15, dns_type_code("mx"));
    EXPECT_EQ(15, dns_type_code("MX"));
    EXPECT_EQ(255, dns_type_code("ANY"));
    EXPECT_EQ(33, dns_type_code("Srv"));
    EXPECT_EQ(-1, dns_type_code("AAAA"));
    EXPECT_EQ(-1, dns_type_code("M"));
    EXPECT_EQ(-1, dns_type_code("MXX"));
    EXPECT_EQ("WKS", dns_type_name(11));
    EXPECT_EQ("SRV", dns_type_name(33));
    EXPECT_EQ("T_28", dns_type_name(28));
    EXPECT_EQ("T_255", dns_type_name(255));
}

TEST(Dns, FormatsRecordLines) {
    std::vector<dns_record> records(7);
    records[0] = {"kvr.test", 15, {"mx1.kvr.test"}, {}, {10}};
    records[1] = {"kvr.test", 15, {"mx2.kvr.test"}, {}, {20}};
    records[2] = {"kvr.test", 6, {"ns.kvr.test", "admin.kvr.test"}, {}, {2024010101, 3600, 600, 86400, 300}};
    records[3] = {"kvr.test", 16, {}, {"two words", "more"}, {}};
    records[4] = {"_ldap._tcp.kvr.test", 33, {"dir.kvr.test"}, {}, {1, 5, 389}};
    records[5] = {"www.kvr.test", 1, {}, {"127.0.0.5"}, {}};
    records[6] = {"h.kvr.test", 13, {}, {"PC", "Linux"}, {}};
    std::string text;
    ASSERT_TRUE(format_dns_records(records, &text));
    EXPECT_EQ("kvr.test             MX       10 mx1.kvr.test\n"
              "kvr.test             MX       20 mx2.kvr.test\n"
              "kvr.test             SOA      ns.kvr.test admin.kvr.test 2024010101 3600 600 86400 300\n"
              "kvr.test             TXT      \"two words more\"\n"
              "_ldap._tcp.kvr.test  SRV      1 5 389 dir.kvr.test\n"
              "www.kvr.test         A        127.0.0.5\n"
              "h.kvr.test           HINFO    \"PC\" \"Linux\"",
              text);

    std::vector<dns_record> many(100, dns_record{"kvr.test", 1, {}, {"127.0.0.1"}, {}});
    ASSERT_TRUE(format_dns_records(many, &text));
    EXPECT_EQ(2047u, text.size());

    std::vector<dns_record> nameless(1, dns_record{"", 1, {}, {"127.0.0.1"}, {}});
    EXPECT_FALSE(format_dns_records(nameless, &text));
}

#ifndef _WIN32
// A response for "kvr.test" MX with two answers, the names compressed.
TEST(Dns, ReadsAnAnswerSection) {
    const unsigned char message[] = {
        0x12, 0x34, 0x81, 0x80, 0, 1, 0, 2, 0, 0, 0, 0,                      // header
        3, 'k', 'v', 'r', 4, 't', 'e', 's', 't', 0, 0, 15, 0, 1,             // question at 12
        0xC0, 12, 0, 15, 0, 1, 0, 0, 0, 60, 0, 7, 0, 10, 2, 'm', 'x', 0xC0, 12,
        0xC0, 12, 0, 15, 0, 1, 0, 0, 0, 60, 0, 4, 0, 20, 0xC0, 12,
    };
    std::vector<dns_record> records;
    ASSERT_EQ(0, parse_dns_answer(message, sizeof(message), &records));
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ("kvr.test", records[0].owner);
    EXPECT_EQ(15, records[0].type);
    EXPECT_EQ("mx.kvr.test", records[0].names[0]);
    EXPECT_EQ(10u, records[0].numbers[0]);
    EXPECT_EQ("kvr.test", records[1].names[0]);

    unsigned char nxdomain[sizeof(message)];
    memcpy(nxdomain, message, sizeof(message));
    nxdomain[3] = 0x83;
    records.clear();
    EXPECT_EQ(9003, parse_dns_answer(nxdomain, sizeof(nxdomain), &records));
    EXPECT_EQ(9502, parse_dns_answer(message, 30, &records));  // cut inside the answers
}

// A message copied to the very end of a readable page, the next page unmapped:
// a read past the message faults instead of returning what lies behind it.
class guarded_message {
public:
    explicit guarded_message(const std::vector<unsigned char>& bytes) : size_(bytes.size()) {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* area = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (area == MAP_FAILED) return;
        base_ = static_cast<unsigned char*>(area);
        if (mprotect(base_ + page_, page_, PROT_NONE) != 0) return;
        memcpy(base_ + page_ - size_, bytes.data(), size_);
        ready_ = true;
    }
    ~guarded_message() {
        if (base_ != nullptr) munmap(base_, 2 * page_);
    }
    bool ready() const { return ready_; }
    const unsigned char* data() const { return base_ + page_ - size_; }
    size_t size() const { return size_; }

private:
    size_t page_ = 0;
    size_t size_;
    unsigned char* base_ = nullptr;
    bool ready_ = false;
};

std::vector<unsigned char> from_hex(const char* hex) {
    std::vector<unsigned char> out;
    for (const char* p = hex; p[0] != '\0' && p[1] != '\0'; p += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(std::string(p, 2), nullptr, 16)));
    return out;
}

// Every answer holds one record for the name "a" (at offset 12) and ends the
// message; the record data must be read within the record, whatever its names
// and counts claim.
TEST(Dns, ReadsRecordDataOnlyWithinTheRecord) {
    struct row {
        const char* what;
        const char* hex;
        int rc;
        std::vector<std::string> names;
        std::vector<uint32_t> numbers;
    };
    const row rows[] = {
        {"SOA whose data holds one name: the second is read from the next record",
         "12348180000100010000000101610000060001c00c00060001000000000002c00c0000010001000000000000", 9502, {}, {}},
        {"MINFO whose data holds one name",
         "123481800001000100000001016100000e0001c00c000e0001000000000002c00c0000010001000000000000", 9502, {}, {}},
        {"NS whose name runs on into the next record",
         "12348180000100010000000101610000020001c00c00020001000000000001c00c787878787878787878787878000001000100000000"
         "00047f000001",
         9502, {}, {}},
        {"SOA with its numbers cut",
         "12348180000100010000000001610000060001c00c00060001000000000016c00cc00c000000010000000200000003000000040000",
         9502, {}, {}},
        {"SOA whole", "12348180000100010000000001610000060001c00c00060001000000000018c00cc00c00000001000000020000000300000004"
                      "00000005",
         0, {"a", "a"}, {1, 2, 3, 4, 5}},
        {"MX whole", "123481800001000100000000016100000f0001c00c000f0001000000000004000ac00c", 0, {"a"}, {10}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        guarded_message message(from_hex(r.hex));
        ASSERT_TRUE(message.ready());
        std::vector<dns_record> records;
        ASSERT_EQ(r.rc, parse_dns_answer(message.data(), message.size(), &records));
        if (r.rc != 0) continue;
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ(r.names, records[0].names);
        EXPECT_EQ(r.numbers, records[0].numbers);
    }
}
#endif

TEST(NetItems, RefuseBadParameters) {
    const refusal refusals[] = {
        {net_tcp_port, "net.tcp.port[a,1,2]", "Too many parameters."},
        {net_tcp_port, "net.tcp.port[,65536]", "Invalid second parameter."},
        {net_tcp_port, "net.tcp.port[]", "Invalid second parameter."},
        {net_tcp_port, "net.tcp.port[,-1]", "Invalid second parameter."},
        {net_tcp_service, "net.tcp.service[ssh,,22,x]", "Too many parameters."},
        {net_tcp_service, "net.tcp.service[]", "Invalid first parameter."},
        {net_tcp_service, "net.tcp.service[SSH]", "Invalid first parameter."},
        {net_tcp_service, "net.tcp.service[ssh,,99999]", "Invalid third parameter."},
        {net_tcp_service, "net.tcp.service[tcp]", "Invalid third parameter."},
        {net_tcp_service, "net.tcp.service[tcp,127.0.0.1,]", "Invalid third parameter."},
        {net_tcp_service, "net.tcp.service[ldap]", "Support for LDAP check was not compiled in."},
        {net_tcp_service_perf, "net.tcp.service.perf[https]", "Support for HTTPS check was not compiled in."},
        {net_dns, "net.dns[,a,A,1,2,3]", "Too many parameters."},
        {net_dns, "net.dns[,kvr.test,AAAA]", "Invalid third parameter."},
        {net_dns, "net.dns[,kvr.test,A,0]", "Invalid fourth parameter."},
        {net_dns_record, "net.dns.record[,kvr.test,A,1,0]", "Invalid fifth parameter."},
        {net_dns_record, "net.dns.record[,kvr.test,A,1,x]", "Invalid fifth parameter."},
    };
    expect_refusals(refusals);
}

class NetDialogues : public ::testing::Test {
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
    static uint64_t check(const std::string& key) {
        item_result result;
        EXPECT_EQ(ITEM_OK, run_handler(key.rfind("net.tcp.port", 0) == 0 ? net_tcp_port : net_tcp_service,
                                       key.c_str(), result))
            << key << ": " << message_of(result);
        const uint64_t* v = get_result_uint64(result);
        return v == nullptr ? 99 : *v;
    }
};

TEST_F(NetDialogues, GreetingsAndTheirClosingTexts) {
    struct row {
        const char* service;
        std::vector<std::string> script;
        uint64_t answer;
        const char* sent;  // what the agent sends back
    };
    const std::vector<row> rows = {
        {"smtp", {"220-mail.kvr.test\r\n220-more\r\n", "220 ready\r\n"}, 1, "QUIT\r\n"},
        {"smtp", {"554 no service\r\n"}, 0, ""},
        {"ftp", {"220-welcome\r\n220-still\r\n"}, 0, ""},
        {"ftp", {"120 wait\r\n220 ok\r\n"}, 1, "QUIT\r\n"},
        {"pop", {"+OK ready\r\n"}, 1, "QUIT\r\n"},
        {"pop", {"-ERR busy\r\n"}, 0, ""},
        {"nntp", {"201 news\r\n"}, 1, "QUIT\r\n"},
        {"imap", {"* OK ready\r\n"}, 1, "a1 LOGOUT\r\n"},
        {"imap", {"* BYE\r\n"}, 0, ""},
        {"ssh", {"Hello\r\nSSH-2.0-Test_1\r\n"}, 1, "SSH-2.0-kelvor_agent\r\n"},
        {"ssh", {"SSH-1.99-Test"}, 0, "0\n"},
        {"http", {""}, 1, ""},
        {"tcp", {""}, 1, ""},
    };
    for (const row& r : rows) {
        // Servers that keep talking after the greeting close it themselves.
        script_server server(r.script, std::string(r.service) == "ftp" && r.answer == 0);
        std::string key = std::string("net.tcp.service[") + r.service + ",127.0.0.1," + std::to_string(server.port()) + "]";
        EXPECT_EQ(r.answer, check(key)) << key;
        EXPECT_EQ(r.sent, server.received()) << key;
    }
}

TEST_F(NetDialogues, TelnetNegotiatesAndFindsThePrompt) {
    script_server server({bytes({255, 253, 1, 255, 251, 3}), "Debian\r\nlogin: "}, false, 50);
    EXPECT_EQ(1u, check("net.tcp.service[telnet,127.0.0.1," + std::to_string(server.port()) + "]"));
    EXPECT_EQ(bytes({255, 252, 1, 255, 253, 3}), server.received());
}

TEST_F(NetDialogues, SilentPeersEndWithinTheTimeout) {
    for (const char* service : {"telnet", "smtp", "ssh"}) {
        script_server server({""});
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(0u, check(std::string("net.tcp.service[") + service + ",127.0.0.1," + std::to_string(server.port()) + "]"))
            << service;
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(took, 2.5) << service;
        EXPECT_GT(took, 0.5) << service;  // it did wait for the peer
    }
}

TEST_F(NetDialogues, FloodingPeersEndWithinTheTimeout) {
    struct row {
        const char* service;
        std::string flood;
    };
    const row rows[] = {
        {"smtp", "220-more to come\r\n"},
        {"ftp", "230 anything but the greeting\r\n"},
        {"telnet", std::string(1000, 'x') + bytes({255, 253, 1})},
    };
    for (const row& r : rows) {
        script_server server({r.flood}, true, 0, true);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(0u, check(std::string("net.tcp.service[") + r.service + ",127.0.0.1," + std::to_string(server.port()) + "]"))
            << r.service;
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(took, 2.5) << r.service;
    }
}

TEST_F(NetDialogues, ClosedPortsGiveZero) {
    unsigned short port = closed_port();
    for (const char* service : {"ssh", "smtp", "ftp", "http", "pop", "nntp", "imap", "telnet"})
        EXPECT_EQ(0u, check(std::string("net.tcp.service[") + service + ",127.0.0.1," + std::to_string(port) + "]"))
            << service;
    EXPECT_EQ(0u, check("net.tcp.port[127.0.0.1," + std::to_string(port) + "]"));

    item_result result;
    std::string key = "net.tcp.service.perf[http,," + std::to_string(port) + "]";
    ASSERT_EQ(ITEM_OK, run_handler(net_tcp_service_perf, key.c_str(), result));
    EXPECT_EQ(0.0, *get_result_double(result));
}

TEST_F(NetDialogues, PortAndPerfAgainstAListener) {
    script_server server({""}, true);
    EXPECT_EQ(1u, check("net.tcp.port[," + std::to_string(server.port()) + "]"));
    script_server second({""}, true);
    item_result result;
    std::string key = "net.tcp.service.perf[http,," + std::to_string(second.port()) + "]";
    ASSERT_EQ(ITEM_OK, run_handler(net_tcp_service_perf, key.c_str(), result));
    EXPECT_GE(*get_result_double(result), 0.0001);
    EXPECT_LT(*get_result_double(result), 1.0);
}

}  // namespace
