// Tests of what only a real Windows host does (Wine's event log keeps no
// records, its performance data helper knows few counters): under Wine they
// are skipped with a reason the runner counts.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

inline bool running_under_wine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

#define KVR_NEEDS_REAL_WINDOWS()                                                  \
    do {                                                                          \
        if (running_under_wine()) GTEST_SKIP() << "needs a real Windows host";    \
    } while (0)
