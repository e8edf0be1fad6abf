// Services on Linux are systemd's service units, asked over the system bus.
// Where no service manager answers (containers, build machines) both items
// fail as for a service manager that cannot be opened.
#include <systemd/sd-bus.h>

#include <cstdlib>
#include <memory>

#include "kvrsysinfo/common/services.h"
#include "kvrsysinfo/item_settings.h"

namespace {

constexpr const char* no_manager = "Cannot obtain system information.";
constexpr const char* destination = "org.freedesktop.systemd1";
constexpr const char* manager_path = "/org/freedesktop/systemd1";
constexpr const char* manager_interface = "org.freedesktop.systemd1.Manager";
constexpr const char* unit_interface = "org.freedesktop.systemd1.Unit";

struct bus_closer {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct message_closer {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using bus_ptr = std::unique_ptr<sd_bus, bus_closer>;
using message_ptr = std::unique_ptr<sd_bus_message, message_closer>;

struct error_guard {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~error_guard() { sd_bus_error_free(&error); }
};

// Connected to systemd, or null. Every call is bounded by the item timeout:
// a stalled bus ends the call instead of holding the item thread.
bus_ptr open_manager() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return nullptr;
    bus_ptr owner(bus);
    int seconds = get_item_settings().timeout > 0 ? get_item_settings().timeout : 3;
    sd_bus_set_method_call_timeout(bus, static_cast<uint64_t>(seconds) * 1000 * 1000);
    error_guard e;
    sd_bus_message* reply = nullptr;
    // The bus may be there without systemd on it.
    if (sd_bus_call_method(bus, destination, manager_path, "org.freedesktop.DBus.Peer", "Ping", &e.error, &reply, "") <
        0)
        return nullptr;
    sd_bus_message_unref(reply);
    return owner;
}

std::string unit_property(sd_bus* bus, const char* path, const char* name) {
    error_guard e;
    char* value = nullptr;
    if (sd_bus_get_property_string(bus, destination, path, unit_interface, name, &e.error, &value) < 0) return {};
    std::string text = value ? value : "";
    free(value);
    return text;
}

// The object path of a loaded unit, or empty when there is no such unit.
std::string unit_path(sd_bus* bus, const std::string& unit) {
    error_guard e;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(bus, destination, manager_path, manager_interface, "LoadUnit", &e.error, &reply, "s",
                           unit.c_str()) < 0)
        return {};
    message_ptr owner(reply);
    const char* path = nullptr;
    if (sd_bus_message_read(reply, "o", &path) < 0 || path == nullptr) return {};
    if (unit_property(bus, path, "LoadState") != "loaded") return {};
    return path;
}

struct listed_unit {
    std::string name, description, active, sub, path;
};

int list_service_units(sd_bus* bus, std::vector<listed_unit>* units) {
    error_guard e;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(bus, destination, manager_path, manager_interface, "ListUnits", &e.error, &reply, "") < 0)
        return -1;
    message_ptr owner(reply);
    if (sd_bus_message_enter_container(reply, 'a', "(ssssssouso)") < 0) return -1;
    const char *name, *description, *load, *active, *sub, *following, *path, *job_type, *job_path;
    uint32_t job_id;
    int r;
    while ((r = sd_bus_message_read(reply, "(ssssssouso)", &name, &description, &load, &active, &sub, &following,
                                    &path, &job_id, &job_type, &job_path)) > 0) {
        std::string unit = name;
        if (unit.size() < 8 || unit.compare(unit.size() - 8, 8, ".service") != 0) continue;
        units->push_back({unit, description, active, sub, path});
    }
    return r < 0 ? -1 : 0;
}

int query_state(const std::string& name, unsigned* code, std::string* error) {
    bus_ptr bus = open_manager();
    if (!bus) {
        *error = no_manager;
        return -1;
    }
    std::string path = unit_path(bus.get(), name);
    if (path.empty() && name.find('.') == std::string::npos) path = unit_path(bus.get(), name + ".service");
    if (path.empty()) {
        // Not a unit name: perhaps the description of one.
        std::vector<listed_unit> units;
        if (list_service_units(bus.get(), &units) == 0)
            for (const listed_unit& u : units)
                if (u.description == name) {
                    path = u.path;
                    break;
                }
    }
    if (path.empty()) {
        *code = SERVICE_CODE_NOT_FOUND;
        return 0;
    }
    std::string active = unit_property(bus.get(), path.c_str(), "ActiveState");
    std::string sub = unit_property(bus.get(), path.c_str(), "SubState");
    *code = active.empty() ? SERVICE_CODE_UNKNOWN : systemd_service_state_code(active, sub);
    return 0;
}

int enumerate(bool with_type, std::vector<service_entry>* entries, std::string* error) {
    bus_ptr bus = open_manager();
    std::vector<listed_unit> units;
    if (!bus || list_service_units(bus.get(), &units) != 0) {
        *error = no_manager;
        return -1;
    }
    for (const listed_unit& u : units) {
        service_entry e;
        e.name = u.name;
        e.state = systemd_service_state_code(u.active, u.sub);
        if (with_type) e.start_type = systemd_service_start_type(unit_property(bus.get(), u.path.c_str(), "UnitFileState"));
        entries->push_back(std::move(e));
    }
    return 0;
}

}  // namespace

service_platform system_service_platform() { return {query_state, enumerate}; }
