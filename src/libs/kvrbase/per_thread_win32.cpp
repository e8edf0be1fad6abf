#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "kvrbase/per_thread.h"

// Fiber-local storage rather than thread-local storage, for its callback: the
// system calls it for every thread that ends with a value in the slot, before
// the thread's DLL and TLS detach notifications.
unsigned long per_thread_slot_create(per_thread_destroy destroy) {
    // On x64 the callback's calling convention is the only one there is.
    DWORD slot = FlsAlloc(destroy);
    if (slot == FLS_OUT_OF_INDEXES) {
        fprintf(stderr, "cannot allocate a fiber-local storage index: error %lu\n", GetLastError());
        abort();
    }
    return slot;
}

void* per_thread_slot_get(unsigned long slot) {
    // FlsGetValue clears the last error on success; callers read it after this.
    DWORD error = GetLastError();
    void* value = FlsGetValue(slot);
    SetLastError(error);
    return value;
}

void per_thread_slot_set(unsigned long slot, void* value) {
    DWORD error = GetLastError();
    if (!FlsSetValue(slot, value)) {
        fprintf(stderr, "cannot set fiber-local storage: error %lu\n", GetLastError());
        abort();
    }
    SetLastError(error);
}
