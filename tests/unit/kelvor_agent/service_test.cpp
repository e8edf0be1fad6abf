// The shared parts of the service tasks: the names, the program the service
// manager starts and its command line, and the systemd unit of the Linux target.
#include "kelvor_agent/service.h"

#include <gtest/gtest.h>

#include <string>

#include "kelvor_agent/systemd_unit.h"

namespace {

TEST(ServiceNames, MultipleAgentsNameCarriesTheHostAndIsCut) {
    EXPECT_EQ(multiple_agents_service_name("host1"), "Kelvor Agent [host1]");
    // 63 bytes at most, never in the middle of a UTF-8 sequence: "Kelvor Agent ["
    // is 14 bytes, so 49 bytes of host name remain, which splits the 25th "ä".
    std::string host;
    for (int i = 0; i < 30; ++i) host += "\xC3\xA4";
    std::string name = multiple_agents_service_name(host);
    EXPECT_EQ(name, "Kelvor Agent [" + host.substr(0, 48));

    set_multiple_agents_names("host1");
    EXPECT_EQ(service_name(), "Kelvor Agent [host1]");
    EXPECT_EQ(service_host_name(), "host1");
    set_service_names("Kelvor Agent");
    EXPECT_EQ(service_name(), "Kelvor Agent");
}

TEST(ServiceProgram, ExeIsAppendedOnlyWhenTheNameLacksIt) {
    struct {
        const char* given;
        const char* expected;
    } cases[] = {
        {"C:\\agent\\kelvor_agentd", "C:\\agent\\kelvor_agentd.exe"},
        {"C:\\agent\\kelvor_agentd.exe", "C:\\agent\\kelvor_agentd.exe"},
        {"C:\\agent\\KELVOR_AGENTD.EXE", "C:\\agent\\KELVOR_AGENTD.EXE"},
        // ".exe" inside the path is no extension of the file.
        {"C:\\tools.exe\\kelvor_agentd", "C:\\tools.exe\\kelvor_agentd.exe"},
        {"C:\\agent\\kelvor_agentd.exe.bak", "C:\\agent\\kelvor_agentd.exe.bak.exe"},
        {"C:\\a", "C:\\a.exe"},
    };
    for (const auto& c : cases) EXPECT_EQ(service_program_path(c.given), c.expected) << c.given;
}

TEST(ServiceProgram, CommandLineQuotesBothPaths) {
    EXPECT_EQ(service_command_line("C:\\Program Files\\k.exe", false, "C:\\my conf\\k.conf"),
              "\"C:\\Program Files\\k.exe\" --config \"C:\\my conf\\k.conf\"");
    EXPECT_EQ(service_command_line("C:\\k.exe", true, "C:\\k.conf"),
              "\"C:\\k.exe\" --multiple-agents --config \"C:\\k.conf\"");
}

TEST(SystemdUnit, NameEscapesTheHostName) {
    EXPECT_EQ(systemd_unit_name(false, "ignored"), "kelvor-agentd.service");
    EXPECT_EQ(systemd_unit_name(true, "host-1.example_a:b"), "kelvor-agentd-host-1.example_a:b.service");
    EXPECT_EQ(systemd_unit_name(true, "web 01/\xC3\xA4"), "kelvor-agentd-web\\x2001\\x2f\\xc3\\xa4.service");
}

// The unit name is the unit file's name: 255 bytes at most, or the install
// would fail half-way with "File name too long".
TEST(SystemdUnit, NameLongerThanAFileNameIsRefused) {
    std::string spaced;  // 127 bytes, 63 of them blanks that become "\x20"
    for (int i = 0; i < 63; ++i) spaced += "a ";
    spaced += "a";
    const struct {
        std::string host;
        size_t length;
        bool fits;
    } cases[] = {
        {"host1", 27, true},
        {std::string(233, 'h'), 255, true},
        {std::string(234, 'h'), 256, false},
        {spaced, 338, false},
    };
    for (const auto& c : cases) {
        const std::string unit = systemd_unit_name(true, c.host);
        EXPECT_EQ(unit.size(), c.length);
        const std::optional<std::string> problem = systemd_unit_name_problem(unit);
        EXPECT_EQ(!problem.has_value(), c.fits) << unit;
        if (problem) {
            EXPECT_EQ(*problem, "the unit name is " + std::to_string(c.length) +
                                    " bytes long, longer than the 255 bytes a unit file name may have");
        }
    }
}

TEST(SystemdUnit, ExecStartWordsAreQuoted) {
    struct {
        const char* word;
        const char* quoted;
    } cases[] = {
        {"/usr/sbin/kelvor_agentd", "\"/usr/sbin/kelvor_agentd\""},
        {"/opt/my agent/k", "\"/opt/my agent/k\""},
        {"/a\"b\\c", "\"/a\\\"b\\\\c\""},
        {"/etc/100%/$HOME.conf", "\"/etc/100%%/$$HOME.conf\""},
        {"/etc/\xC3\xA4.conf", "\"/etc/\xC3\xA4.conf\""},
    };
    for (const auto& c : cases) EXPECT_EQ(systemd_quote_word(c.word).value_or("<none>"), c.quoted) << c.word;
    for (const char* bad : {"/etc/a\nExecStartPre=/bin/evil", "/etc/a\tb", "/etc/a\rb", "/etc/\x7F"})
        EXPECT_FALSE(systemd_quote_word(bad).has_value()) << bad;
}

TEST(SystemdUnit, LogsDirectoryOnlyForAPlainDirectoryOfVarLog) {
    struct {
        const char* log_file;
        const char* directory;  // nullptr: none
    } cases[] = {
        {"/var/log/kelvor/agent.log", "kelvor"},
        {"/var/log/kelvor/agents/a.log", "kelvor/agents"},
        {"/var/log/agent.log", nullptr},       // /var/log itself belongs to root
        {"/var/log/kelvor/", nullptr},          // no file name
        {"/var/log/../etc/agent.log", nullptr},
        {"/var/log/./agent.log", nullptr},
        {"/var/log//agent.log", nullptr},
        {"/var/log/my logs/agent.log", nullptr},
        {"/tmp/agent.log", nullptr},
        {"/var/logs/kelvor/agent.log", nullptr},
    };
    for (const auto& c : cases) {
        std::optional<std::string> dir = systemd_logs_directory(c.log_file);
        if (c.directory == nullptr)
            EXPECT_FALSE(dir.has_value()) << c.log_file << " gave " << dir.value_or("");
        else
            EXPECT_EQ(dir.value_or("<none>"), c.directory) << c.log_file;
    }
}

// The lines between "[Service]" and the next blank line.
std::string service_section(const std::string& text) {
    size_t start = text.find("[Service]\n");
    if (start == std::string::npos) return "<no [Service]>";
    start += 10;
    return text.substr(start, text.find("\n\n", start) - start + 1);
}

TEST(SystemdUnit, TextRunsTheAgentUnprivilegedWhereTheConfigurationAllows) {
    const std::string program = "\"/usr/sbin/kelvor_agentd\"", config = "\"/etc/kelvor_agentd.conf\"";
    const std::string head = "Type=notify\nEnvironmentFile=-/etc/default/kelvor-agentd\n"
                             "ExecStartPre=" + program + " --check-config --config " + config + "\n"
                             "ExecStart=" + program + " --config " + config + "\n"
                             "ExecReload=/bin/kill -HUP $MAINPID\nRestart=on-failure\nRestartSec=10\nTimeoutStopSec=10\n";
    std::string sandbox;
    for (const char* const* line = systemd_hardening_lines; *line != nullptr; ++line) sandbox += std::string(*line) + "\n";
    const std::string groups = "SupplementaryGroups=adm systemd-journal\n";
    const std::string agent_user = "User=_kelvor\nGroup=_kelvor\n" + groups;
    struct {
        bool readable;
        bool agent_user;
        const char* log_file;
        std::string user_lines;
    } cases[] = {
        {true, false, "", "DynamicUser=yes\n" + groups},
        {true, false, "/var/log/kelvor/agent.log", "DynamicUser=yes\n" + groups + "LogsDirectory=kelvor\n"},
        {true, false, "/tmp/agent.log", "# Runs as root: the log file is outside a directory of /var/log.\n"},
        {false, false, "", "# Runs as root: only root can read the configuration file.\n"},
        {false, true, "", agent_user},
        {true, true, "/var/log/kelvor/agent.log", agent_user + "LogsDirectory=kelvor\n"},
        {false, true, "/tmp/agent.log", "# Runs as root: only root can read the configuration file.\n"},
    };
    for (const auto& c : cases) {
        systemd_unit_settings settings;
        settings.program = "/usr/sbin/kelvor_agentd";
        settings.config = "/etc/kelvor_agentd.conf";
        settings.config_world_readable = c.readable;
        settings.agent_user = c.agent_user;
        settings.log_file = c.log_file;
        std::string error;
        std::optional<std::string> text = systemd_unit_text(settings, &error);
        ASSERT_TRUE(text.has_value()) << error;
        EXPECT_EQ(service_section(*text), head + c.user_lines + sandbox) << c.log_file << " " << c.agent_user;
        EXPECT_NE(text->find("[Unit]\nDescription=Provides system monitoring\nDocumentation=man:kelvor_agentd(8)\n"),
                  std::string::npos)
            << *text;
        EXPECT_NE(text->find("\n[Install]\nWantedBy=multi-user.target\n"), std::string::npos) << *text;
    }
}

TEST(SystemdUnit, MultipleAgentsAndUnwritablePaths) {
    systemd_unit_settings settings;
    settings.program = "/opt/k/kelvor_agentd";
    settings.config = "/etc/k 1.conf";
    settings.multiple_agents = true;
    std::string error;
    std::optional<std::string> text = systemd_unit_text(settings, &error);
    ASSERT_TRUE(text.has_value()) << error;
    EXPECT_NE(text->find("\nExecStart=\"/opt/k/kelvor_agentd\" --multiple-agents --config \"/etc/k 1.conf\"\n"),
              std::string::npos)
        << *text;
    EXPECT_NE(text->find("\nExecStartPre=\"/opt/k/kelvor_agentd\" --check-config --multiple-agents --config "
                         "\"/etc/k 1.conf\"\n"),
              std::string::npos)
        << *text;

    settings.config = "/etc/k\n.conf";
    EXPECT_FALSE(systemd_unit_text(settings, &error).has_value());
    EXPECT_EQ(error, "the path \"/etc/k\n.conf\" holds a control character");
}

}  // namespace
