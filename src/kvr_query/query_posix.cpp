#include <csignal>

#include "kvr_query/query.h"

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    return query_main(args, stdout);
}
