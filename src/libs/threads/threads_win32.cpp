#include <windows.h>

#include "threads/threads.h"

long kvr_thread_id() { return static_cast<long>(GetCurrentThreadId()); }
