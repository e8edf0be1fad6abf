#include "kvrcommon/agent_config.h"

agent_config_values& agent_config() {
    static agent_config_values values;
    return values;
}

std::string& config_file() {
    static std::string path;
    return path;
}

const char* default_config_file() {
#ifdef _WIN32
    return "C:\\kelvor_agentd.conf";
#else
    return "/etc/kelvor_agentd.conf";
#endif
}
