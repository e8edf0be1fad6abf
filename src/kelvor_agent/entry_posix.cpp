#include <signal.h>

#include <cstdlib>

#include "kelvor_agent/kelvor_agentd.h"

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);  // a closed peer must fail a send, not end the agent
    exit(kvr_main(argc, argv));
}
