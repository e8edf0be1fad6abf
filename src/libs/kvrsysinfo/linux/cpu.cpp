#include <unistd.h>

#include "kvrsysinfo/common/cpu.h"

int online_cpu_count() { return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)); }
