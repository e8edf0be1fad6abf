#include "kelvor_agent/agent_main.h"
#include "kelvor_agent/service.h"
#include "kvrlog/log.h"

int run_service_task(int) {
    print_error("service tasks are available only on Windows");
    return -1;
}

// Without a service manager the run task runs the agent directly.
void run_service_dispatcher() { agent_main(); }
