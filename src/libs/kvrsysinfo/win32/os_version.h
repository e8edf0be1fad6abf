// The platform version, read once and kept for the process (Windows only).
#pragma once

#include <windows.h>

// The cached record, or null when it cannot be read (the next call tries again).
const OSVERSIONINFOEXW* read_os_version();
