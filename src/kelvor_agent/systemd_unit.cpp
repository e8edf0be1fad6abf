// The text of the agent's systemd unit.
#include "kelvor_agent/systemd_unit.h"

#include "kvrbase/str.h"

namespace {

bool unit_name_byte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' || c == '_' ||
           c == '.' || c == '-';
}

bool plain_path_byte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-' || c == '/';
}

}  // namespace

std::string systemd_unit_name(bool multiple_agents, std::string_view hostname) {
    std::string name = "kelvor-agentd";
    if (multiple_agents) {
        name += '-';
        for (char ch : hostname) {
            auto c = static_cast<unsigned char>(ch);
            if (unit_name_byte(c))
                name += ch;
            else
                append_format(name, "\\x%02x", c);
        }
    }
    return name + ".service";
}

std::optional<std::string> systemd_unit_name_problem(const std::string& unit) {
    if (unit.size() <= SYSTEMD_UNIT_NAME_MAX) return std::nullopt;
    return format_string("the unit name is %d bytes long, longer than the %d bytes a unit file name may have",
                         static_cast<int>(unit.size()), static_cast<int>(SYSTEMD_UNIT_NAME_MAX));
}

std::optional<std::string> systemd_quote_word(std::string_view word) {
    std::string quoted = "\"";
    for (char ch : word) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return std::nullopt;
        switch (ch) {
            case '\\': quoted += "\\\\"; break;
            case '"': quoted += "\\\""; break;
            case '%': quoted += "%%"; break;
            case '$': quoted += "$$"; break;
            default: quoted += ch;
        }
    }
    return quoted + "\"";
}

std::optional<std::string> systemd_logs_directory(std::string_view log_file) {
    constexpr std::string_view base = "/var/log/";
    if (log_file.substr(0, base.size()) != base) return std::nullopt;
    std::string_view rest = log_file.substr(base.size());
    size_t slash = rest.rfind('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) return std::nullopt;
    std::string_view dir = rest.substr(0, slash);
    for (char c : dir)
        if (!plain_path_byte(static_cast<unsigned char>(c))) return std::nullopt;
    // Every component must be a name: no empty one, no "." or "..".
    size_t start = 0;
    while (start <= dir.size()) {
        size_t end = dir.find('/', start);
        if (end == std::string_view::npos) end = dir.size();
        std::string_view part = dir.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return std::nullopt;
        start = end + 1;
    }
    for (char c : rest.substr(slash + 1))
        if (c == '/') return std::nullopt;
    return std::string(dir);
}

// No capabilities, no new privileges, the system read-only below /usr, /boot
// and /etc, a private /tmp, and only the system calls and address families
// a network service uses (AF_NETLINK for the interface list).
const char* const systemd_hardening_lines[] = {
    "UMask=0027",
    "NoNewPrivileges=yes",
    "CapabilityBoundingSet=",
    "AmbientCapabilities=",
    "ProtectSystem=full",
    "ProtectHome=read-only",
    "PrivateTmp=yes",
    "PrivateDevices=yes",
    "ProtectKernelTunables=yes",
    "ProtectKernelModules=yes",
    "ProtectKernelLogs=yes",
    "ProtectControlGroups=yes",
    "ProtectClock=yes",
    "ProtectHostname=yes",
    "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK",
    "RestrictNamespaces=yes",
    "RestrictRealtime=yes",
    "RestrictSUIDSGID=yes",
    "LockPersonality=yes",
    "MemoryDenyWriteExecute=yes",
    "SystemCallArchitectures=native",
    "SystemCallFilter=@system-service",
    "SystemCallErrorNumber=EPERM",
    nullptr,
};

std::optional<std::string> systemd_unit_text(const systemd_unit_settings& settings, std::string* error) {
    std::optional<std::string> program = systemd_quote_word(settings.program);
    std::optional<std::string> config = systemd_quote_word(settings.config);
    if (!program || !config) {
        *error = format_string("the path \"%s\" holds a control character",
                               (program ? settings.config : settings.program).c_str());
        return std::nullopt;
    }

    std::string user;
    const std::string groups = "SupplementaryGroups=adm systemd-journal\n";
    std::optional<std::string> logs = systemd_logs_directory(settings.log_file);
    if (settings.agent_user && (settings.log_file.empty() || logs)) {
        user = std::string("User=") + SYSTEMD_AGENT_USER + "\nGroup=" + SYSTEMD_AGENT_USER + "\n" + groups;
        if (logs) user += "LogsDirectory=" + *logs + "\n";
    } else if (!settings.config_world_readable) {
        user = "# Runs as root: only root can read the configuration file.\n";
    } else if (settings.log_file.empty()) {
        user = "DynamicUser=yes\n" + groups;
    } else if (logs) {
        user = "DynamicUser=yes\n" + groups + "LogsDirectory=" + *logs + "\n";
    } else {
        user = "# Runs as root: the log file is outside a directory of /var/log.\n";
    }

    std::string text;
    text += "# The Kelvor monitoring agent, written by \"kelvor_agentd -i\".\n";
    text += "[Unit]\n";
    text += "Description=Provides system monitoring\n";
    text += "Documentation=man:kelvor_agentd(8)\n";
    text += "Wants=network-online.target\n";
    text += "After=network-online.target\n";
    text += "\n[Service]\n";
    // The agent tells READY=1 once its listeners are bound.
    text += "Type=notify\n";
    text += "EnvironmentFile=-/etc/default/kelvor-agentd\n";
    const std::string options = std::string(settings.multiple_agents ? " --multiple-agents" : "") + " --config " + *config;
    text += "ExecStartPre=" + *program + " --check-config" + options + "\n";
    text += "ExecStart=" + *program + options + "\n";
    text += "ExecReload=/bin/kill -HUP $MAINPID\n";
    text += "Restart=on-failure\n";
    text += "RestartSec=10\n";
    text += "TimeoutStopSec=10\n";
    text += user;
    for (const char* const* line = systemd_hardening_lines; *line != nullptr; ++line) text += std::string(*line) + "\n";
    text += "\n[Install]\n";
    text += "WantedBy=multi-user.target\n";
    return text;
}
