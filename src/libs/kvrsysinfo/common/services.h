// service_state and services: the state codes, the filters and the listing
// are portable; the platform file talks to its service manager through
// `service_platform`.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "kvrsysinfo/sysinfo.h"

int service_state(const item_request& request, item_result& result);
int services(const item_request& request, item_result& result);

// The item's state codes.
enum service_state_code : unsigned {
    SERVICE_CODE_RUNNING = 0,
    SERVICE_CODE_PAUSED = 1,
    SERVICE_CODE_START_PENDING = 2,
    SERVICE_CODE_PAUSE_PENDING = 3,
    SERVICE_CODE_CONTINUE_PENDING = 4,
    SERVICE_CODE_STOP_PENDING = 5,
    SERVICE_CODE_STOPPED = 6,
    SERVICE_CODE_UNKNOWN = 7,
    SERVICE_CODE_NOT_FOUND = 255,
};

enum service_start_type { SERVICE_START_AUTOMATIC, SERVICE_START_MANUAL, SERVICE_START_DISABLED, SERVICE_START_OTHER };

// Windows dwCurrentState (1 stopped … 7 paused) as a state code; 7 for others.
unsigned win32_service_state_code(unsigned long state);
// Windows dwStartType (2 auto, 3 demand, 4 disabled) as a start type.
service_start_type win32_service_start_type(unsigned long type);
// A systemd unit's ActiveState and SubState as a state code.
unsigned systemd_service_state_code(const std::string& active, const std::string& sub);
// A unit's UnitFileState as a start type: enabled units start at boot,
// masked ones cannot start at all, the rest start when asked.
service_start_type systemd_service_start_type(const std::string& unit_file_state);

// 0 and the filter; -1 for an unknown word. `any` is true for "all".
int parse_service_type_filter(const char* text, bool* any, service_start_type* type);
// 0 and the set of state codes as bits (1 << code); -1 for an unknown word.
int parse_service_state_filter(const char* text, unsigned* states);

struct service_entry {
    std::string name;  // key name
    service_start_type start_type = SERVICE_START_OTHER;
    unsigned state = SERVICE_CODE_UNKNOWN;
};

// The names that pass the filters, each followed by a line feed; "0" when none.
std::string list_services(const std::vector<service_entry>& entries, bool any_type, service_start_type type,
                          unsigned states, const std::string& exclude);

struct service_platform {
    // 0 and the code (including 7 and 255); -1 with the item's message when
    // the service manager cannot be opened.
    std::function<int(const std::string& name, unsigned* code, std::string* error)> query_state;
    // 0 and every service with its state (and start type when `with_type`);
    // -1 with the item's message.
    std::function<int(bool with_type, std::vector<service_entry>* entries, std::string* error)> enumerate;
};

service_platform system_service_platform();
const service_platform& current_service_platform();
void set_service_platform(const service_platform* platform);  // null restores the target's
