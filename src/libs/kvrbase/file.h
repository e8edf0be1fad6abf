// File status by UTF-8 path, with the platform's 64-bit status record.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#ifdef _WIN32
using kvr_stat_t = struct _stat64;
#else
using kvr_stat_t = struct stat;
#endif

// 0 or -1. On Linux the status alone, nothing is opened. On Windows a regular file
// whose size is reported as 0 is opened and its status taken again from the open
// handle (some files report their size only then).
int stat_utf8(const char* path, kvr_stat_t* status);
