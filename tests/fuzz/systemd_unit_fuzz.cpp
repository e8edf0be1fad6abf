// The systemd unit that the Linux install writes, from any program path,
// configuration path, log file and host name.
//
// Beyond the sanitizers it reads what was written back as systemd would: the
// words of ExecStart= (double quotes, backslash escapes, "%%" and "$$") must be
// the program, the options and the configuration path exactly, and no line may
// hold a control character; a path that cannot be written must be refused with a
// reason. The unit name, its "\xNN" escapes undone, must give the host name
// back, hold only the bytes systemd allows, and be refused exactly when it is
// longer than a file name may be. LogsDirectory= must name the directory of the
// log file under /var/log.
//
// Input (FuzzedDataProvider): flags, then the host name, the program, the
// configuration and the log file, each up to its length byte.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "kelvor_agent/systemd_unit.h"

namespace {

bool has_control(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The words of a command line as systemd splits and unquotes them; nothing when
// a word is malformed or holds a specifier or a variable that would change it.
std::optional<std::vector<std::string>> read_words(const std::string& line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ') {
            ++i;
            continue;
        }
        std::string word;
        const bool quoted = line[i] == '"';
        if (quoted) ++i;
        bool closed = !quoted;
        while (i < line.size()) {
            const char c = line[i];
            if (quoted && c == '"') {
                closed = true;
                ++i;
                break;
            }
            if (!quoted && c == ' ') break;
            if (c == '\\') {
                if (i + 1 >= line.size() || (line[i + 1] != '\\' && line[i + 1] != '"')) return std::nullopt;
                word += line[i + 1];
                i += 2;
                continue;
            }
            if (c == '%' || c == '$') {
                if (i + 1 >= line.size() || line[i + 1] != c) return std::nullopt;
                word += c;
                i += 2;
                continue;
            }
            word += c;
            ++i;
        }
        if (!closed || (i < line.size() && line[i] != ' ')) return std::nullopt;
        words.push_back(word);
    }
    return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const uint8_t flags = input.ConsumeIntegral<uint8_t>();
    const std::string hostname = input.ConsumeRandomLengthString(400);
    std::string program = input.ConsumeRandomLengthString(200);
    std::string config = input.ConsumeRandomLengthString(200);
    std::string log_file = input.ConsumeRandomLengthString(200);
    if ((flags & 4) != 0) log_file = "/var/log/" + log_file;  // the directories LogsDirectory= can take
    const bool multiple = (flags & 1) != 0;

    // The unit name.
    const std::string unit = systemd_unit_name(multiple, hostname);
    const std::string want_prefix = multiple ? "kelvor-agentd-" : "kelvor-agentd";
    FUZZ_CHECK(unit.compare(0, want_prefix.size(), want_prefix) == 0 &&
                   unit.compare(unit.size() - 8, 8, ".service") == 0,
               "unit name [%s]", unit.c_str());
    std::string read_back;
    for (size_t i = want_prefix.size(); i < unit.size() - 8; ++i) {
        const char c = unit[i];
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                             c == ':' || c == '_' || c == '.' || c == '-';
        if (c == '\\') {
            FUZZ_CHECK(i + 3 < unit.size() && unit[i + 1] == 'x' && hex_digit(unit[i + 2]) >= 0 &&
                           hex_digit(unit[i + 3]) >= 0,
                       "a bare backslash in [%s]", unit.c_str());
            read_back += static_cast<char>(hex_digit(unit[i + 2]) << 4 | hex_digit(unit[i + 3]));
            i += 3;
            continue;
        }
        FUZZ_CHECK(allowed, "byte 0x%02x in the unit name [%s]", static_cast<unsigned char>(c), unit.c_str());
        read_back += c;
    }
    FUZZ_CHECK(read_back == (multiple ? hostname : std::string()), "the unit name [%s] reads back as [%s]",
               unit.c_str(), read_back.c_str());
    const std::optional<std::string> problem = systemd_unit_name_problem(unit);
    FUZZ_CHECK(problem.has_value() == (unit.size() > SYSTEMD_UNIT_NAME_MAX), "a unit name of %zu bytes %s",
               unit.size(), problem ? "refused" : "accepted");
    FUZZ_CHECK(!problem || !problem->empty(), "refused without a reason");

    // One word alone.
    if (const std::optional<std::string> quoted = systemd_quote_word(program)) {
        const std::optional<std::vector<std::string>> words = read_words(*quoted);
        FUZZ_CHECK(words && words->size() == 1 && words->front() == program, "[%s] quoted as [%s] reads back else",
                   program.c_str(), quoted->c_str());
    } else {
        FUZZ_CHECK(has_control(program), "[%s] refused without a control character", program.c_str());
    }

    // The whole unit.
    if ((flags & 2) != 0) program = "/" + program;
    if ((flags & 8) != 0) config = "/" + config;
    systemd_unit_settings settings;
    settings.program = program;
    settings.config = config;
    settings.multiple_agents = multiple;
    settings.config_world_readable = (flags & 16) == 0;
    settings.log_file = (flags & 32) != 0 ? std::string() : log_file;
    std::string error;
    const std::optional<std::string> text = systemd_unit_text(settings, &error);
    if (!text) {
        FUZZ_CHECK(!error.empty() && (has_control(program) || has_control(config)), "refused: [%s]", error.c_str());
        return 0;
    }
    std::vector<std::string> exec_words;
    std::optional<std::string> logs;
    bool dynamic_user = false;
    int exec_lines = 0;
    for (size_t start = 0; start < text->size();) {
        const size_t lf = text->find('\n', start);
        FUZZ_CHECK(lf != std::string::npos, "the unit does not end with a line end");
        const std::string line = text->substr(start, lf - start);
        start = lf + 1;
        FUZZ_CHECK(!has_control(line), "a control character in the line [%s]", line.c_str());
        if (line.compare(0, 10, "ExecStart=") == 0) {
            ++exec_lines;
            const std::optional<std::vector<std::string>> words = read_words(line.substr(10));
            FUZZ_CHECK(words.has_value(), "ExecStart= [%s] does not read back", line.c_str());
            exec_words = *words;
        } else if (line.compare(0, 14, "LogsDirectory=") == 0) {
            logs = line.substr(14);
        } else if (line == "DynamicUser=yes") {
            dynamic_user = true;
        }
    }
    std::vector<std::string> want = {program};
    if (multiple) want.push_back("--multiple-agents");
    want.push_back("--config");
    want.push_back(config);
    FUZZ_CHECK(exec_lines == 1 && exec_words == want, "ExecStart= reads back as %zu words, not the %zu written",
               exec_words.size(), want.size());
    if (logs) {
        FUZZ_CHECK(dynamic_user && settings.log_file.compare(0, 9 + logs->size() + 1, "/var/log/" + *logs + "/") == 0 &&
                       settings.log_file.find('/', 9 + logs->size() + 1) == std::string::npos,
                   "LogsDirectory=%s for the log file [%s]", logs->c_str(), settings.log_file.c_str());
    }
    FUZZ_CHECK(!dynamic_user || settings.config_world_readable, "a dynamic user for a configuration only root reads");
    return 0;
}
