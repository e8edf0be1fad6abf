// Win32 threads behind the agent's thread wrappers: named mutexes, threads of
// the C run time, and alertable sleeps that also wake on the process-wide stop
// event. Ending a thread is an asynchronous procedure call run at its next
// alertable wait.
#include <windows.h>
#include <process.h>

#include <cstdlib>

#include "kvrcommon/wide.h"
#include "kvrlog/log.h"
#include "threads/threads.h"

long kvr_thread_id() { return static_cast<long>(GetCurrentThreadId()); }

namespace {

const char* last_error_text() { return system_error_text(GetLastError()); }

}  // namespace

// ---- mutexes

struct kvr_mutex_object {
    HANDLE handle = nullptr;
    ~kvr_mutex_object() {
        if (handle != nullptr) CloseHandle(handle);
    }
};

kvr_mutex::kvr_mutex() = default;
kvr_mutex::~kvr_mutex() = default;
kvr_mutex::kvr_mutex(kvr_mutex&& other) noexcept = default;
kvr_mutex& kvr_mutex::operator=(kvr_mutex&& other) noexcept = default;
void kvr_mutex::reset(std::unique_ptr<kvr_mutex_object> object) { object_ = std::move(object); }

int kvr_mutex_create(kvr_mutex* mutex, const char* name) {
    if (!mutex->is_null()) return 1;
    std::wstring wide_name = name != nullptr ? utf8_to_wide(name) : std::wstring();
    HANDLE handle = CreateMutexW(nullptr, FALSE, name != nullptr ? wide_name.c_str() : nullptr);
    if (handle == nullptr) {
        print_error("error on mutex creating: %s", last_error_text());
        return 0;
    }
    auto object = std::make_unique<kvr_mutex_object>();
    object->handle = handle;
    mutex->reset(std::move(object));
    return 1;
}

int kvr_mutex_destroy(kvr_mutex* mutex) {
    if (mutex->is_null()) return 1;
    if (CloseHandle(mutex->object()->handle) == 0) {
        print_error("error on mutex destroying: %s", last_error_text());
        return 0;
    }
    mutex->object()->handle = nullptr;
    mutex->reset(nullptr);
    return 1;
}

void kvr_mutex_lock_at(const char* file, int line, kvr_mutex* mutex) {
    if (mutex->is_null()) return;
    // WAIT_ABANDONED is a failure too: the data the mutex guards may be half written.
    if (WaitForSingleObject(mutex->object()->handle, INFINITE) != WAIT_OBJECT_0) {
        print_error("[file:'%s',line:%d] lock failed: %s", kvr_source_location(file), line, last_error_text());
        exit(EXIT_FAILURE);
    }
}

void kvr_mutex_unlock_at(const char* file, int line, kvr_mutex* mutex) {
    if (mutex->is_null()) return;
    if (ReleaseMutex(mutex->object()->handle) == 0) {
        print_error("[file:'%s',line:%d] unlock failed: %s", kvr_source_location(file), line, last_error_text());
        exit(EXIT_FAILURE);
    }
}

// ---- threads

namespace {

struct start_record {
    kvr_thread_entry entry;
    void* argument;
};

unsigned __stdcall thread_start(void* raw) {
    std::unique_ptr<start_record> record(static_cast<start_record*>(raw));
    kvr_thread_entry entry = record->entry;
    void* argument = record->argument;
    record.reset();
    return entry(argument);
}

void CALLBACK end_thread_routine(ULONG_PTR) { _endthreadex(0); }

// The stop event: manual reset, so that once set every later sleep returns at once.
struct stop_event_owner {
    HANDLE handle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~stop_event_owner() {
        if (handle != nullptr) CloseHandle(handle);
    }
};

HANDLE stop_event() {
    static stop_event_owner owner;
    return owner.handle;
}

}  // namespace

struct kvr_thread_object {
    HANDLE handle = nullptr;
    ~kvr_thread_object() {
        if (handle != nullptr) CloseHandle(handle);
    }
};

kvr_thread::kvr_thread() = default;
kvr_thread::~kvr_thread() = default;
kvr_thread::kvr_thread(kvr_thread&& other) noexcept = default;
kvr_thread& kvr_thread::operator=(kvr_thread&& other) noexcept = default;
void kvr_thread::reset(std::unique_ptr<kvr_thread_object> object) { object_ = std::move(object); }

kvr_thread kvr_thread_start(kvr_thread_entry entry, void* argument) {
    auto record = std::make_unique<start_record>(start_record{entry, argument});
    unsigned thread_id = 0;
    uintptr_t handle = _beginthreadex(nullptr, 0, thread_start, record.get(), 0, &thread_id);
    kvr_thread thread;
    if (handle == 0) {
        log_write(LOG_LEVEL_CRIT, "failed to create a thread: %s", last_error_text());
        return thread;
    }
    record.release();  // now owned by thread_start
    auto object = std::make_unique<kvr_thread_object>();
    object->handle = reinterpret_cast<HANDLE>(handle);
    thread.reset(std::move(object));
    return thread;
}

unsigned kvr_thread_wait(kvr_thread* thread) {
    if (thread->is_null()) return 0;
    HANDLE handle = thread->object()->handle;
    if (WaitForSingleObject(handle, INFINITE) == WAIT_FAILED) {
        print_error("Error on thread waiting. [%s]", last_error_text());
        return 0;
    }
    DWORD code = 0;
    if (GetExitCodeThread(handle, &code) == 0) {
        print_error("Error on thread exit code receiving. [%s]", last_error_text());
        return 0;
    }
    if (CloseHandle(handle) == 0) {
        print_error("Error on thread closing. [%s]", last_error_text());
        return 0;
    }
    thread->object()->handle = nullptr;
    thread->reset(nullptr);
    return code;
}

unsigned long kvr_threads_wait(const kvr_thread* threads, size_t count, bool wait_all, int timeout_ms) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS) return KVR_WAIT_FAILED;
    HANDLE handles[MAXIMUM_WAIT_OBJECTS];
    for (size_t i = 0; i < count; ++i) {
        if (threads[i].is_null()) return KVR_WAIT_FAILED;
        handles[i] = threads[i].object()->handle;
    }
    DWORD timeout = timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms);
    DWORD rc = WaitForMultipleObjectsEx(static_cast<DWORD>(count), handles, wait_all ? TRUE : FALSE, timeout, FALSE);
    if (rc == WAIT_TIMEOUT) return KVR_WAIT_TIMEOUT;
    if (rc < WAIT_OBJECT_0 + count) return rc - WAIT_OBJECT_0;
    return KVR_WAIT_FAILED;
}

int kvr_thread_end_at_alertable(const kvr_thread* thread) {
    if (thread->is_null()) return -1;
    return QueueUserAPC(end_thread_routine, thread->object()->handle, 0) != 0 ? 0 : -1;
}

// ---- stop requests and alertable sleeps

void kvr_request_stop() {
    if (stop_event() != nullptr) SetEvent(stop_event());
}

bool kvr_stop_requested() {
    return stop_event() != nullptr && WaitForSingleObject(stop_event(), 0) == WAIT_OBJECT_0;
}

void kvr_clear_stop() {
    if (stop_event() != nullptr) ResetEvent(stop_event());
}

int kvr_sleep_alertable(unsigned milliseconds) {
    if (stop_event() == nullptr) {
        SleepEx(milliseconds, TRUE);
        return 0;
    }
    return WaitForSingleObjectEx(stop_event(), milliseconds, TRUE) == WAIT_OBJECT_0 ? 1 : 0;
}
