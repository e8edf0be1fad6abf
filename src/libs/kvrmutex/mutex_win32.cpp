// Win32 mutexes of this process behind the agent's mutex wrappers.
#include <windows.h>

#include "kvrbase/error_text.h"
#include "kvrbase/str.h"
#include "kvrbase/unique_handle.h"
#include "kvrmutex/mutex.h"

long kvr_thread_id() { return static_cast<long>(GetCurrentThreadId()); }

struct kvr_mutex_object {
    unique_win_handle handle;
};

kvr_mutex::kvr_mutex() = default;
kvr_mutex::~kvr_mutex() = default;
kvr_mutex::kvr_mutex(kvr_mutex&& other) noexcept = default;
kvr_mutex& kvr_mutex::operator=(kvr_mutex&& other) noexcept = default;
void kvr_mutex::reset(std::unique_ptr<kvr_mutex_object> object) { object_ = std::move(object); }

int kvr_mutex_create(kvr_mutex* mutex, const char* /*name: the mutex is this process's own*/, std::string* error) {
    if (!mutex->is_null()) return 1;
    // Unnamed: a named object is shared by every process of the session, and
    // any of them could hold it, or end while holding it, under the agent.
    HANDLE handle = CreateMutexW(nullptr, FALSE, nullptr);
    if (handle == nullptr) {
        if (error != nullptr) *error = format_string("error on mutex creating: %s", system_error_text(GetLastError()));
        return 0;
    }
    auto object = std::make_unique<kvr_mutex_object>();
    object->handle.reset(handle);
    mutex->reset(std::move(object));
    return 1;
}

int kvr_mutex_destroy(kvr_mutex* mutex, std::string* error) {
    if (mutex->is_null()) return 1;
    // Closed here rather than by the owner, because a failure is reported and
    // the handle then stays.
    if (CloseHandle(mutex->object()->handle.get()) == 0) {
        if (error != nullptr)
            *error = format_string("error on mutex destroying: %s", system_error_text(GetLastError()));
        return 0;
    }
    mutex->object()->handle.release();
    mutex->reset(nullptr);
    return 1;
}

void kvr_mutex_lock_at(const char* file, int line, kvr_mutex* mutex) {
    if (mutex->is_null()) return;
    switch (DWORD rc = WaitForSingleObject(mutex->object()->handle.get(), INFINITE)) {
        case WAIT_OBJECT_0: return;
        // Only a thread of this process can have held it: it ended at a stop
        // or by a fault. The wait has made this thread the owner.
        case WAIT_ABANDONED: kvr_mutex_taken_over(file, line); return;
        // WAIT_FAILED sets the last error; nothing else does.
        case WAIT_FAILED: kvr_mutex_failed(file, line, "lock", system_error_text(GetLastError()));
        default:
            kvr_mutex_failed(file, line, "lock",
                             format_string("unexpected wait result 0x%08lX", static_cast<unsigned long>(rc)).c_str());
    }
}

void kvr_mutex_unlock_at(const char* file, int line, kvr_mutex* mutex) {
    if (mutex->is_null()) return;
    if (ReleaseMutex(mutex->object()->handle.get()) == 0)
        kvr_mutex_failed(file, line, "unlock", system_error_text(GetLastError()));
}
