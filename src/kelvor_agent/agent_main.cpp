#include "kelvor_agent/agent_main.h"

#include "kvr_version.h"
#include "kvrcommon/agent_config.h"
#include "kvrlog/log.h"

void agent_main() {
    const agent_config_values& config = agent_config();
    if (config.log_file.has_value() && !config.log_file->empty())
        log_open(LOG_TYPE_FILE, config.debug_level, config.log_file->c_str());
    else
        log_open(LOG_TYPE_SYSTEM, config.debug_level, nullptr);
    log_write(LOG_LEVEL_INFORMATION, "Starting Kelvor Agent [%s]. Kelvor %s (revision %s).",
              agent_config().hostname.value_or("").c_str(), KVR_VERSION, KVR_REVISION);
    log_write(LOG_LEVEL_INFORMATION, "using configuration file: %s", config_file().c_str());
    wait_for_stop_signal();
    log_write(LOG_LEVEL_INFORMATION, "Got signal. Exiting ...");
    log_write(LOG_LEVEL_INFORMATION, "Kelvor Agent stopped. Kelvor %s (revision %s).", KVR_VERSION, KVR_REVISION);
    log_close();
}
