#pragma once
// The process-wide stop event that kvr_request_stop sets (manual reset), for
// waits on other objects that must end at a stop request too.
#include <windows.h>

HANDLE kvr_stop_event();
