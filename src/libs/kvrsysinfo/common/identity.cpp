// The composition of system.uname and the architecture words.
#include "kvrsysinfo/common/identity.h"

namespace {

constexpr unsigned VER_SUITE_ENTERPRISE_BIT = 0x2;
constexpr unsigned VER_SUITE_DATACENTER_BIT = 0x80;
constexpr unsigned VER_SUITE_PERSONAL_BIT = 0x200;
constexpr unsigned VER_SUITE_BLADE_BIT = 0x400;
constexpr unsigned VER_SUITE_COMPUTE_SERVER_BIT = 0x4000;
constexpr unsigned VER_SUITE_WH_SERVER_BIT = 0x8000;

void add_product_edition(const windows_identity& id, std::string& text) {
    if (id.have_product_info) text += product_edition_text(id.product_info);
}

// Version 10.0 names every release since Windows 10 and Server 2016; the
// build number tells them apart.
const char* version_10_name(bool workstation, unsigned build) {
    if (workstation) return build < 22000 ? " 10" : " 11";
    if (build < 17763) return " Server 2016";
    if (build < 20348) return " Server 2019";
    if (build < 26100) return " Server 2022";
    return " Server 2025";
}

void append_piece(std::string& text, std::string_view piece) {
    if (piece.empty()) return;
    text += ' ';
    text += piece;
}

// The value of one os-release line, unquoted.
std::string os_release_value(std::string_view value) {
    std::string out;
    if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
        char quote = value.front();
        for (size_t i = 1; i < value.size() && value[i] != quote; ++i) {
            if (quote == '"' && value[i] == '\\' && i + 1 < value.size()) ++i;
            out += value[i];
        }
        return out;
    }
    return std::string(value);
}

}  // namespace

const char* windows_arch_word(unsigned architecture) {
    switch (architecture) {
        case 0: return "x86";
        case 6: return "Intel Itanium-based";
        case 9: return "x64";
        default: return nullptr;
    }
}

const char* product_edition_text(unsigned type) {
    switch (type) {
        case 1: return " Ultimate Edition";
        case 2: return " Home Basic Edition";
        case 3: return " Home Premium Edition";
        case 4:
        case 10:
        case 15: return " Enterprise Edition";
        case 6: return " Business Edition";
        case 7: return " Standard Edition";
        case 8: return " Datacenter Edition";
        case 9: return " Small Business Server";
        case 11: return " Starter Edition";
        case 12: return " Datacenter Edition (core installation)";
        case 13: return " Standard Edition (core installation)";
        case 14: return " Enterprise Edition (core installation)";
        case 17: return " Web Server Edition";
        case 18: return " Cluster Server Edition";
        case 25: return " Small Business Server Premium Edition";
        case 48: return " Professional";
        default: return "";
    }
}

std::string windows_edition_text(const windows_identity& id) {
    std::string text;
    bool workstation = id.product_type == 1;
    unsigned suite = id.suite_mask;
    if (id.major == 5 && id.minor == 0) {
        text = " Microsoft Windows 2000";
        if (workstation) text += " Professional";
        else if (suite & VER_SUITE_DATACENTER_BIT) text += " Datacenter Server";
        else if (suite & VER_SUITE_ENTERPRISE_BIT) text += " Advanced Server";
        else text += " Server";
    } else if (id.major == 5 && id.minor == 1) {
        text = " Microsoft Windows XP";
        if (id.media_center) text += " Media Center Edition";
        else if (id.starter) text += " Starter Edition";
        else if (id.tablet_pc) text += " Tablet PC Edition";
        else if (suite & VER_SUITE_PERSONAL_BIT) text += " Home Edition";
        else text += " Professional";
    } else if (id.major == 5 && id.minor == 2) {
        text = " Microsoft Windows";
        if (id.server_r2) text += " Server 2003 R2";
        else if (suite & VER_SUITE_WH_SERVER_BIT) text += " Home Server";
        else if (workstation && id.architecture == 9) text += " XP Professional";
        else text += " Server 2003";
        if (!workstation) {
            if (suite & VER_SUITE_COMPUTE_SERVER_BIT) text += " Compute Cluster Edition";
            else if (suite & VER_SUITE_DATACENTER_BIT) text += " Datacenter Edition";
            else if (suite & VER_SUITE_ENTERPRISE_BIT) text += " Enterprise Edition";
            else if (suite & VER_SUITE_BLADE_BIT) text += " Web Edition";
            else text += " Standard Edition";
        }
    } else if (id.major == 6) {
        text = " Microsoft Windows";
        switch (id.minor) {
            case 0: text += workstation ? " Vista" : " Server 2008"; break;
            case 1: text += workstation ? " 7" : " Server 2008 R2"; break;
            case 2: text += workstation ? " 8" : " Server 2012"; break;
            case 3: text += workstation ? " 8.1" : " Server 2012 R2"; break;
            default: break;
        }
        add_product_edition(id, text);
    } else if (id.major == 10 && id.minor == 0) {
        text = " Microsoft Windows";
        text += version_10_name(workstation, id.build);
        add_product_edition(id, text);
    }
    return text;
}

std::string compose_windows_uname(const windows_identity& id) {
    std::string text = "Windows";
    append_piece(text, id.computer_name);
    text += ' ' + std::to_string(id.major) + '.' + std::to_string(id.minor) + '.' + std::to_string(id.build);
    if (id.platform_id == 2) text += windows_edition_text(id);
    append_piece(text, id.service_pack);
    if (const char* arch = windows_arch_word(id.architecture)) append_piece(text, arch);
    return text;
}

std::string compose_linux_uname(std::string_view nodename, std::string_view release, std::string_view distribution,
                                std::string_view machine) {
    std::string text = "Linux";
    append_piece(text, nodename);
    append_piece(text, release);
    append_piece(text, distribution);
    append_piece(text, machine);
    return text;
}

std::string os_release_name(std::string_view text) {
    std::string pretty, name;
    while (!text.empty()) {
        size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        if (line.starts_with("PRETTY_NAME=")) pretty = os_release_value(line.substr(12));
        else if (line.starts_with("NAME=")) name = os_release_value(line.substr(5));
    }
    return pretty.empty() ? name : pretty;
}
