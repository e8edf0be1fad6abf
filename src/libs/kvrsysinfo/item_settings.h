// What the item handlers take from the agent's configuration. The program
// hands a copy over once, before any worker thread starts; handlers only read
// it afterwards, and tests set what a case needs.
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
const item_settings& get_item_settings();

// SourceIP for a connect call, or null for the system's choice.
inline const char* item_source_ip() {
    const std::optional<std::string>& ip = get_item_settings().source_ip;
    return ip ? ip->c_str() : nullptr;
}
