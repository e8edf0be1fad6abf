// Test helper: one agent process that writes a number of numbered lines to a
// log file, for the test of several processes sharing one log.
// Arguments: log file, LogFileSize in MiB, writer tag, line count.
#include <cstdlib>
#include <string>

#include "kvrcommon/agent_config.h"
#include "kvrlog/log.h"

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    agent_config().log_file_size = atoi(argv[2]);
    const char* tag = argv[3];
    int count = atoi(argv[4]);
    log_open(LOG_TYPE_FILE, LOG_LEVEL_WARNING, argv[1]);
    // Lines of about 90 bytes: 2 x 10,000 of them cross a 1 MiB limit once.
    std::string padding(48, '.');
    for (int i = 0; i < count; ++i) log_write(LOG_LEVEL_WARNING, "writer %s line %06d %s", tag, i, padding.c_str());
    log_close();
    return 0;
}
