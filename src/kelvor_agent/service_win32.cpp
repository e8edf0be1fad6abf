#include <cstdio>

#include "kelvor_agent/agent_main.h"
#include "kelvor_agent/service.h"
#include "kvrlog/log.h"

int run_service_task(int) {
    print_error("service tasks are not available in this build yet");
    return -1;
}

void run_service_dispatcher() {
    printf("Kelvor Agent running as console application. Press Ctrl+C to exit.\n");
    fflush(stdout);
    agent_main();
}
