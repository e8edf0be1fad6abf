// system.uname composition, the architecture words, os-release names, the
// WMI variant rule, and each item once on the real system.
#include "kvrsysinfo/common/identity.h"

#include <gtest/gtest.h>

#include "kvrsysinfo/common/wmi.h"

#ifdef _WIN32
#include <objbase.h>
#endif

namespace {

windows_identity seven_professional() {
    windows_identity id;
    id.computer_name = "HOST1";
    id.major = 6;
    id.minor = 1;
    id.build = 7601;
    id.platform_id = 2;
    id.service_pack = "Service Pack 1";
    id.product_type = 1;
    id.architecture = 9;
    id.have_product_info = true;
    id.product_info = 48;
    return id;
}

TEST(Uname, ComposesTheWindowsText) {
    EXPECT_EQ("Windows HOST1 6.1.7601 Microsoft Windows 7 Professional Service Pack 1 x64",
              compose_windows_uname(seven_professional()));
    struct {
        void (*change)(windows_identity&);
        const char* text;
    } cases[] = {
        {[](windows_identity& id) { id.computer_name.clear(); },
         "Windows 6.1.7601 Microsoft Windows 7 Professional Service Pack 1 x64"},
        {[](windows_identity& id) { id.service_pack.clear(); },
         "Windows HOST1 6.1.7601 Microsoft Windows 7 Professional x64"},
        {[](windows_identity& id) { id.platform_id = 1; }, "Windows HOST1 6.1.7601 Service Pack 1 x64"},
        {[](windows_identity& id) { id.architecture = 5; },
         "Windows HOST1 6.1.7601 Microsoft Windows 7 Professional Service Pack 1"},
        {[](windows_identity& id) { id.have_product_info = false; },
         "Windows HOST1 6.1.7601 Microsoft Windows 7 Service Pack 1 x64"},
        {[](windows_identity& id) { id.product_type = 3, id.product_info = 8, id.architecture = 0; },
         "Windows HOST1 6.1.7601 Microsoft Windows Server 2008 R2 Datacenter Edition Service Pack 1 x86"},
        {[](windows_identity& id) { id.major = 10, id.minor = 0, id.build = 19045, id.service_pack = ""; },
         "Windows HOST1 10.0.19045 Microsoft Windows 10 Professional x64"},
        {[](windows_identity& id) { id.major = 10, id.minor = 1; }, "Windows HOST1 10.1.7601 Service Pack 1 x64"},
    };
    for (const auto& c : cases) {
        windows_identity id = seven_professional();
        c.change(id);
        EXPECT_EQ(c.text, compose_windows_uname(id));
    }
}

TEST(Uname, NamesEveryEdition) {
    struct {
        unsigned major, minor, product_type, suite, architecture;
        bool media_center, r2;
        unsigned product_info;
        const char* text;
        unsigned build = 0;
    } cases[] = {
        {5, 0, 1, 0, 0, false, false, 0, " Microsoft Windows 2000 Professional"},
        {5, 0, 3, 0x80, 0, false, false, 0, " Microsoft Windows 2000 Datacenter Server"},
        {5, 0, 3, 0x2, 0, false, false, 0, " Microsoft Windows 2000 Advanced Server"},
        {5, 0, 3, 0, 0, false, false, 0, " Microsoft Windows 2000 Server"},
        {5, 1, 1, 0x200, 0, true, false, 0, " Microsoft Windows XP Media Center Edition"},
        {5, 1, 1, 0x200, 0, false, false, 0, " Microsoft Windows XP Home Edition"},
        {5, 1, 1, 0, 0, false, false, 0, " Microsoft Windows XP Professional"},
        {5, 2, 3, 0x80, 0, false, true, 0, " Microsoft Windows Server 2003 R2 Datacenter Edition"},
        {5, 2, 3, 0x8000, 0, false, false, 0, " Microsoft Windows Home Server Standard Edition"},
        {5, 2, 1, 0, 9, false, false, 0, " Microsoft Windows XP Professional"},
        {5, 2, 3, 0x4002, 0, false, false, 0, " Microsoft Windows Server 2003 Compute Cluster Edition"},
        {5, 2, 3, 0x400, 0, false, false, 0, " Microsoft Windows Server 2003 Web Edition"},
        {6, 0, 1, 0, 9, false, false, 3, " Microsoft Windows Vista Home Premium Edition"},
        {6, 0, 3, 0, 9, false, false, 12, " Microsoft Windows Server 2008 Datacenter Edition (core installation)"},
        {6, 2, 1, 0, 9, false, false, 48, " Microsoft Windows 8 Professional"},
        {6, 3, 3, 0, 9, false, false, 7, " Microsoft Windows Server 2012 R2 Standard Edition"},
        {6, 4, 1, 0, 9, false, false, 99, " Microsoft Windows"},
        {10, 0, 1, 0, 9, false, false, 48, " Microsoft Windows 10 Professional", 19045},
        {10, 0, 1, 0, 9, false, false, 4, " Microsoft Windows 11 Enterprise Edition", 22000},
        {10, 0, 3, 0, 9, false, false, 7, " Microsoft Windows Server 2016 Standard Edition", 14393},
        {10, 0, 3, 0, 9, false, false, 8, " Microsoft Windows Server 2019 Datacenter Edition", 17763},
        {10, 0, 3, 0, 9, false, false, 7, " Microsoft Windows Server 2022 Standard Edition", 20348},
        {10, 0, 3, 0, 9, false, false, 7, " Microsoft Windows Server 2025 Standard Edition", 26100},
        {4, 0, 1, 0, 0, false, false, 1, ""},
    };
    for (const auto& c : cases) {
        windows_identity id;
        id.major = c.major, id.minor = c.minor, id.product_type = c.product_type, id.suite_mask = c.suite;
        id.architecture = c.architecture, id.media_center = c.media_center, id.server_r2 = c.r2;
        id.have_product_info = true, id.product_info = c.product_info, id.build = c.build;
        EXPECT_EQ(c.text, windows_edition_text(id)) << c.major << "." << c.minor << "." << c.build;
    }
}

TEST(Uname, ComposesTheLinuxText) {
    EXPECT_EQ("Linux web1 6.1.0-18-amd64 Debian GNU/Linux 12 (bookworm) x86_64",
              compose_linux_uname("web1", "6.1.0-18-amd64", "Debian GNU/Linux 12 (bookworm)", "x86_64"));
    EXPECT_EQ("Linux 6.1.0 x86_64", compose_linux_uname("", "6.1.0", "", "x86_64"));
    struct {
        const char* text;
        const char* name;
    } cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME='Alpine Linux v3.19'", "Alpine Linux v3.19"},
        {"NAME=Fedora\nVERSION_ID=39\n", "Fedora"},
        {"PRETTY_NAME=\"Say \\\"hi\\\"\"\n", "Say \"hi\""},
        {"ID=x\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.name, os_release_name(c.text)) << c.text;
}

TEST(Arch, NamesTheThreeArchitectures) {
    EXPECT_STREQ("x86", windows_arch_word(0));
    EXPECT_STREQ("Intel Itanium-based", windows_arch_word(6));
    EXPECT_STREQ("x64", windows_arch_word(9));
    EXPECT_EQ(nullptr, windows_arch_word(12));
    EXPECT_STREQ("", product_edition_text(5));
    EXPECT_STREQ(" Enterprise Edition", product_edition_text(15));
}

TEST(Wmi, ConvertsByVariantType) {
    struct {
        unsigned short vt;
        wmi_value_kind kind;
    } cases[] = {
        {0, WMI_VALUE_NONE},     {1, WMI_VALUE_NONE},     {2, WMI_VALUE_INTEGER},  {3, WMI_VALUE_INTEGER},
        {16, WMI_VALUE_INTEGER}, {19, WMI_VALUE_INTEGER}, {21, WMI_VALUE_INTEGER}, {22, WMI_VALUE_INTEGER},
        {23, WMI_VALUE_INTEGER}, {4, WMI_VALUE_FLOAT},    {5, WMI_VALUE_FLOAT},    {8, WMI_VALUE_TEXT},
        {11, WMI_VALUE_TEXT},    {7, WMI_VALUE_TEXT},     {0x2008, WMI_VALUE_ARRAY}, {0x2003, WMI_VALUE_ARRAY},
    };
    for (const auto& c : cases) EXPECT_EQ(c.kind, wmi_value_kind_of(c.vt)) << c.vt;
}

item_result evaluate(item_handler handler, const char* key, int* rc) {
    item_request request;
    EXPECT_EQ(0, parse_item_request(key, &request));
    item_result result;
    *rc = handler(request, result);
    return result;
}

// Each item once on the real system.
TEST(SystemItems, AnswerOnThisSystem) {
    int rc;
    item_result arch = evaluate(system_sw_arch, "system.sw.arch", &rc);
    ASSERT_EQ(ITEM_OK, rc) << arch.message;
    item_result uname = evaluate(system_uname, "system.uname", &rc);
    ASSERT_EQ(ITEM_OK, rc) << uname.message;
    item_result bad = evaluate(wmi_get, "wmi.get[root\\cimv2]", &rc);
    EXPECT_EQ(ITEM_FAIL, rc);
    EXPECT_EQ("Invalid number of parameters.", bad.message);
    item_result wmi = evaluate(wmi_get, "wmi.get[root\\cimv2,select Caption from Win32_OperatingSystem]", &rc);
#ifdef _WIN32
    EXPECT_EQ("x64", arch.value_string);
    EXPECT_EQ(0u, uname.value_string.find("Windows ")) << uname.value_string;
    EXPECT_NE(std::string::npos, uname.value_string.find(" 6.1.7601 Microsoft Windows 7")) << uname.value_string;
    ASSERT_EQ(ITEM_OK, rc) << wmi.message;
    EXPECT_NE(std::string::npos, wmi.value_text.find("Windows")) << wmi.value_text;
    item_result none = evaluate(wmi_get, "wmi.get[root\\cimv2,select Caption from Win32_OperatingSystem where Caption='none']", &rc);
    EXPECT_EQ(ITEM_FAIL, rc);
    EXPECT_EQ("Cannot obtain WMI information.", none.message);
    // Each call ends the COM it started on its thread: the thread can then
    // start COM in another apartment.
    HRESULT after = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    EXPECT_EQ(S_OK, after);
    if (SUCCEEDED(after)) CoUninitialize();
#else
    EXPECT_FALSE(arch.value_string.empty());
    EXPECT_EQ(0u, uname.value_string.find("Linux ")) << uname.value_string;
    EXPECT_NE(std::string::npos, uname.value_string.find(" " + arch.value_string)) << uname.value_string;
    EXPECT_EQ(ITEM_FAIL, rc);
    EXPECT_EQ("Cannot obtain WMI information.", wmi.message);
#endif
}

}  // namespace
