// One sanity check per host item on the real system, through process_item.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "kvrsysinfo/sysinfo.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include "threads/optional_functions.h"
using socket_t = SOCKET;
#define close_socket closesocket
constexpr const char* root_fs = "C:\\";
constexpr const char* root_fs_name = "\"{#FSNAME}\":\"C:\"";
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
using socket_t = int;
#define close_socket close
constexpr const char* root_fs = "/";
constexpr const char* root_fs_name = "\"{#FSNAME}\":\"/\"";
#endif

namespace {

class HostItems : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
#ifdef _WIN32
        WSADATA data;
        ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &data));
        resolve_optional_functions();  // as the program does at start
#endif
        ASSERT_EQ(0, register_builtin_metrics(nullptr));
    }
    static void TearDownTestSuite() { release_metrics(); }

    static uint64_t uint_of(const std::string& key) {
        item_result r;
        EXPECT_EQ(SUCCEED, process_item(key.c_str(), PROCESS_FLAG_LOCAL, r)) << key << ": " << r.message;
        EXPECT_TRUE(r.types & RESULT_UINT64) << key;
        return r.value_uint64;
    }
    static double double_of(const std::string& key) {
        item_result r;
        EXPECT_EQ(SUCCEED, process_item(key.c_str(), PROCESS_FLAG_LOCAL, r)) << key << ": " << r.message;
        EXPECT_TRUE(r.types & RESULT_DOUBLE) << key;
        return r.value_double;
    }
    static std::string string_of(const char* key, unsigned type) {
        item_result r;
        EXPECT_EQ(SUCCEED, process_item(key, PROCESS_FLAG_LOCAL, r)) << key << ": " << r.message;
        EXPECT_TRUE(r.types & type) << key;
        return type == RESULT_TEXT ? r.value_text : r.value_string;
    }
    static std::string message_of(const char* key) {
        item_result r;
        EXPECT_EQ(NOTSUPPORTED, process_item(key, PROCESS_FLAG_LOCAL, r)) << key;
        return r.message;
    }
};

TEST_F(HostItems, Memory) {
    const uint64_t total = uint_of("vm.memory.size");
    EXPECT_GT(total, 16u * 1024 * 1024);
    EXPECT_LE(uint_of("vm.memory.size[available]"), total);
    const double pavailable = double_of("vm.memory.size[pavailable]");
    EXPECT_GT(pavailable, 0);
    EXPECT_LE(pavailable, 100);
    // Wine reports a system cache of 0; a real system has one.
    const uint64_t cached = uint_of("vm.memory.size[cached]");
    EXPECT_LE(cached, total);
#ifndef _WIN32
    EXPECT_GT(cached, 0u);
#endif
}

TEST_F(HostItems, Swap) {
    const uint64_t total = uint_of("system.swap.size[all,total]");
    EXPECT_LE(uint_of("system.swap.size[,free]"), total);
    EXPECT_LE(uint_of("system.swap.size[,used]"), total);
}

TEST_F(HostItems, Uptime) {
#ifdef _WIN32
    // The counter handler belongs to the program; without it the item says so.
    EXPECT_EQ("Cannot obtain system information.", message_of("system.uptime"));
#else
    EXPECT_GT(uint_of("system.uptime"), 0u);
#endif
}

TEST_F(HostItems, Cpu) {
#ifdef _WIN32
    // The system's count: the C++ run time's would be that of this process's
    // affinity mask, which is smaller under taskset.
    const unsigned cpus = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
#else
    const unsigned cpus = std::thread::hardware_concurrency();
#endif
    if (cpus != 0) {
        EXPECT_EQ(cpus, uint_of("system.cpu.num"));
    }
    // No collector runs in this process.
    EXPECT_EQ("Collector is not started.", message_of("system.cpu.util[0]"));
    EXPECT_EQ("Collector is not started.", message_of("system.cpu.load[percpu]"));
    EXPECT_EQ("Collector in not started.", message_of("system.cpu.discovery"));
}

TEST_F(HostItems, FileSystems) {
    const std::string fs = root_fs;
    const uint64_t total = uint_of("vfs.fs.size[" + fs + "]");
    EXPECT_GT(total, 0u);
    EXPECT_LE(uint_of("vfs.fs.size[" + fs + ",free]"), total);
    const double pused = double_of("vfs.fs.size[" + fs + ",pused]");
    EXPECT_GE(pused, 0);
    EXPECT_LE(pused, 100);
    EXPECT_EQ("Cannot obtain filesystem information.", message_of("vfs.fs.size[/no/such/kvr/dir,bogus]"));
    const std::string discovery = string_of("vfs.fs.discovery", RESULT_STRING);
    EXPECT_EQ(0u, discovery.rfind("{\"data\":[", 0)) << discovery;
    EXPECT_NE(std::string::npos, discovery.find(root_fs_name)) << discovery;
}

TEST_F(HostItems, Interfaces) {
    EXPECT_NE(std::string::npos, string_of("net.if.list", RESULT_TEXT).find("Software Loopback"));
    EXPECT_EQ(0u, string_of("net.if.discovery", RESULT_STRING).rfind("{\"data\":[{\"{#IFNAME}\":", 0));
    const uint64_t in = uint_of("net.if.in[127.0.0.1,packets]");
    EXPECT_GE(uint_of("net.if.total[127.0.0.1,packets]"), in);
    EXPECT_EQ("Cannot obtain network interface information.", message_of("net.if.out[kvr-no-such-if]"));
}

TEST_F(HostItems, TcpListen) {
    const socket_t s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, listen(s, 1));
    ASSERT_EQ(0, getsockname(s, reinterpret_cast<sockaddr*>(&a), &length));
    const std::string key = "net.tcp.listen[" + std::to_string(ntohs(a.sin_port)) + "]";
    EXPECT_EQ(1u, uint_of(key));
    close_socket(s);
    EXPECT_EQ(0u, uint_of(key));
}

}  // namespace
