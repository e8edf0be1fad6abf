#include <sys/stat.h>

#include "kvrbase/file.h"

// The size comes with the status here: opening the file would act on a device
// node, wait on a FIFO, and fail on a file that may be seen but not read.
int stat_utf8(const char* path, kvr_stat_t* status) { return stat(path, status) == 0 ? 0 : -1; }
