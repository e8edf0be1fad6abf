// Test helper: one agent process that writes a number of numbered lines to a
// log file, for the test of several processes sharing one log.
// Arguments: log file, LogFileSize in MiB, writer tag, line count.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kvrlog/log.h"

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    const char* tag = argv[3];
    int count = atoi(argv[4]);
    std::string error;
    if (log_open(LOG_TYPE_FILE, LOG_LEVEL_WARNING, argv[1], atoi(argv[2]), &error) != 0) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // Lines of about 90 bytes: 2 x 10,000 of them cross a 1 MiB limit once.
    std::string padding(48, '.');
    for (int i = 0; i < count; ++i) log_write(LOG_LEVEL_WARNING, "writer %s line %06d %s", tag, i, padding.c_str());
    log_close(nullptr);
    return 0;
}
