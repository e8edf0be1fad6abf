// The parts of the service tasks that both targets share: the names, the
// command line the service is started with, and the choice of task.
#include "kelvor_agent/service.h"

#include "kelvor_agent/options.h"
#include "kvrbase/common.h"
#include "kvrbase/str.h"
#include "kvrlog/log.h"

namespace {

constexpr size_t max_service_name = 63;  // held in a 64-byte buffer

std::string& service_name_storage() {
    static std::string name = "Kelvor Agent";
    return name;
}

// Cuts to at most `limit` bytes without splitting a UTF-8 sequence.
void cut_to(std::string& text, size_t limit) {
    if (text.size() <= limit) return;
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
}

bool ends_with_exe(const std::string& path) {
    if (path.size() < 4) return false;
    std::string tail = path.substr(path.size() - 4);
    for (char& c : tail)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return tail == ".exe";
}

}  // namespace

void set_service_names(std::string_view name) {
    std::string value(name);
    cut_to(value, max_service_name);
    service_name_storage() = value;
    set_log_source_name(value);
}

const std::string& service_name() { return service_name_storage(); }

std::string multiple_agents_service_name(std::string_view hostname) {
    std::string name = format_string("%s [%.*s]", "Kelvor Agent", static_cast<int>(hostname.size()), hostname.data());
    cut_to(name, max_service_name);
    return name;
}

namespace {
std::string& host_name_storage() {
    static std::string name;
    return name;
}
}  // namespace

void set_multiple_agents_names(std::string_view hostname) {
    host_name_storage() = std::string(hostname);
    set_service_names(multiple_agents_service_name(hostname));
}

const std::string& service_host_name() { return host_name_storage(); }

std::string service_program_path(std::string absolute_path) {
    if (!ends_with_exe(absolute_path)) absolute_path += ".exe";
    return absolute_path;
}

std::string service_command_line(const std::string& program, bool multiple_agents, const std::string& config) {
    return format_string("\"%s\" %s--config \"%s\"", program.c_str(), multiple_agents ? "--multiple-agents " : "",
                         config.c_str());
}

int run_service_task(int task, const char* program_path, int flags) {
    switch (task) {
        case TASK_INSTALL_SERVICE: return install_service(program_path, flags & TASK_FLAG_MULTIPLE_AGENTS);
        case TASK_UNINSTALL_SERVICE: return uninstall_service();
        case TASK_START_SERVICE: return start_service();
        case TASK_STOP_SERVICE: return stop_service();
        default: return FAIL;
    }
}
