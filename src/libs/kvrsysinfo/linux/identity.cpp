// System identity on Linux: uname(2) and the distribution's os-release file.
#include <sys/utsname.h>

#include <fstream>
#include <sstream>

#include "kvrsysinfo/common/identity.h"

int system_sw_arch(const item_request&, item_result& result) {
    struct utsname system;
    if (uname(&system) != 0 || system.machine[0] == '\0') {
        set_result_message(result, "Unknown processor architecture.");
        return ITEM_FAIL;
    }
    set_result_string(result, system.machine);
    return ITEM_OK;
}

int system_uname(const item_request&, item_result& result) {
    struct utsname system;
    if (uname(&system) != 0) {
        set_result_message(result, "Cannot obtain system information.");
        return ITEM_FAIL;
    }
    std::string distribution;
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream file(path);
        if (!file) continue;
        std::stringstream text;
        text << file.rdbuf();
        distribution = os_release_name(text.str());
        break;
    }
    set_result_string(result, compose_linux_uname(system.nodename, system.release, distribution, system.machine));
    return ITEM_OK;
}
