#include "kelvor_agent/agent_main.h"
#include "kelvor_agent/service.h"
#include "kvrlog/log.h"

int run_service_task(int) {
    print_error("service tasks are not available in this build yet");
    return -1;
}

// Until the service glue exists every run is a console run: the banner the
// dispatcher prints when the service manager did not start the program.
void run_service_dispatcher() {
    print_error("\n\n\t!!!ATTENTION!!! Kelvor Agent started as a console application. !!!ATTENTION!!!\n");
    agent_main();
}
