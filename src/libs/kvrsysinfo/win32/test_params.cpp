// The system items' test parameters on Windows.
#include "kvrsysinfo/platform_test_params.h"

extern const char test_param_fs_size[] = "c:,free";
extern const char test_param_net_if[] = "MS TCP Loopback interface,bytes";
extern const char test_param_process[] = "svchost.exe";
extern const char test_param_service[] = "Kelvor Agent";
