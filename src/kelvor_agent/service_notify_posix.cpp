#include "kelvor_agent/service_notify.h"

#include <systemd/sd-daemon.h>

#include "kvrlog/log.h"

void notify_service_manager(const char* state) {
    // 0 without NOTIFY_SOCKET: the agent was not started by systemd.
    int rc = sd_notify(0, state);
    if (rc < 0) log_write(LOG_LEVEL_DEBUG, "cannot notify the service manager of %s: %s", state, errno_text(-rc));
}
