// What the item handlers take from the agent's configuration. The program
// hands a copy over before any worker thread starts, and tests set what a
// case needs; a check in progress reads the settings of the item tables it
// started with (see item_settings_scope), so that a reload never changes them
// under it.
#pragma once

#include <optional>
#include <string>

struct item_settings {
    int timeout = 3;                 // seconds for commands and network items
    int enable_remote_commands = 0;  // system.run from servers
    int log_remote_commands = 0;     // executed commands at warning level
    int unsafe_user_parameters = 0;  // special characters in user parameter arguments
    std::optional<std::string> hostname;
    std::optional<std::string> source_ip;  // of the network items' connections
};

void set_item_settings(item_settings settings);
// The calling thread's check settings while an item_settings_scope is open,
// else the ones set last.
const item_settings& get_item_settings();

// Makes `settings` the calling thread's for its lifetime; scopes nest.
class item_settings_scope {
public:
    explicit item_settings_scope(const item_settings& settings);
    ~item_settings_scope();
    item_settings_scope(const item_settings_scope&) = delete;
    item_settings_scope& operator=(const item_settings_scope&) = delete;

private:
    const item_settings* previous_;
};

// SourceIP for a connect call, or null for the system's choice.
inline const char* item_source_ip() {
    const std::optional<std::string>& ip = get_item_settings().source_ip;
    return ip ? ip->c_str() : nullptr;
}
