// The test parameters of the system items that name something every host of
// the target has. Defined per target (linux/test_params.cpp,
// win32/test_params.cpp); arrays rather than pointers, so that the item table
// that points at them is still initialised before any code runs.
#pragma once

extern const char test_param_fs_size[];  // vfs.fs.size
extern const char test_param_net_if[];   // net.if.in, net.if.out, net.if.total
extern const char test_param_process[];  // proc.num, proc_info
extern const char test_param_service[];  // service_state
