// system.sw.arch and system.uname: each target reads its own figures; the
// composition of the texts is portable so that both targets test it.
#pragma once

#include <string>
#include <string_view>

#include "kvrsysinfo/sysinfo.h"

int system_sw_arch(const item_request& request, item_result& result);
int system_uname(const item_request& request, item_result& result);

// Windows processor architecture codes: 0 "x86", 6 "Intel Itanium-based",
// 9 "x64"; null for any other.
const char* windows_arch_word(unsigned architecture);

// The edition words that GetProductInfo's type adds; empty for an unknown type.
const char* product_edition_text(unsigned type);

// What the Windows composition needs, as the platform reports it.
struct windows_identity {
    std::string computer_name;
    unsigned major = 0, minor = 0, build = 0, platform_id = 0;
    std::string service_pack;
    unsigned suite_mask = 0;
    unsigned product_type = 0;  // 1 workstation, anything else server
    unsigned architecture = 0;
    bool media_center = false, starter = false, tablet_pc = false, server_r2 = false;  // GetSystemMetrics
    bool have_product_info = false;  // GetProductInfo exists
    unsigned product_info = 0;       // its type
};

// The edition text for the NT family, each piece with its leading blank.
std::string windows_edition_text(const windows_identity& id);
std::string compose_windows_uname(const windows_identity& id);

// "Linux", the node name, the kernel release, the distribution's name and
// the machine, separated by single blanks; empty pieces are left out.
std::string compose_linux_uname(std::string_view nodename, std::string_view release, std::string_view distribution,
                                std::string_view machine);
// PRETTY_NAME of an os-release text (quotes and backslash escapes removed),
// else NAME, else empty.
std::string os_release_name(std::string_view text);
