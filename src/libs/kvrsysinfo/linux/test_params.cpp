// The system items' test parameters on Linux.
#include "kvrsysinfo/platform_test_params.h"

extern const char test_param_fs_size[] = "/,free";
extern const char test_param_net_if[] = "lo,bytes";
extern const char test_param_process[] = "init";
extern const char test_param_service[] = "kelvor-agentd";
