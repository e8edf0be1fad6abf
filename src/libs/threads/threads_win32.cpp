// Win32 threads behind the agent's thread wrappers: threads of the C run
// time, and alertable sleeps that also wake on the process-wide stop
// event. Ending a thread is an asynchronous procedure call run at its next
// alertable wait.
#include <windows.h>

#include <atomic>
#include <process.h>

#include "kvrbase/str.h"
#include "kvrbase/unique_handle.h"
#include "kvrlog/log.h"
#include "threads/stop_event_win32.h"
#include "threads/threads.h"

namespace {

const char* last_error_text() { return system_error_text(GetLastError()); }

}  // namespace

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
HANDLE stop_event() {
    static unique_win_handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    return event.get();
}

}  // namespace

struct kvr_thread_object {
    unique_win_handle handle;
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
    object->handle.reset(reinterpret_cast<HANDLE>(handle));
    thread.reset(std::move(object));
    return thread;
}

unsigned kvr_thread_wait(kvr_thread* thread, std::string* error) {
    if (thread->is_null()) return 0;
    auto fail = [error](const char* what) {
        if (error != nullptr) *error = format_string("%s [%s]", what, last_error_text());
        return 0u;
    };
    HANDLE handle = thread->object()->handle.get();
    if (WaitForSingleObject(handle, INFINITE) == WAIT_FAILED) return fail("Error on thread waiting.");
    DWORD code = 0;
    if (GetExitCodeThread(handle, &code) == 0) return fail("Error on thread exit code receiving.");
    // Closed here rather than by the owner, because a failure is reported.
    if (CloseHandle(handle) == 0) return fail("Error on thread closing.");
    thread->object()->handle.release();
    thread->reset(nullptr);
    return code;
}

unsigned long kvr_threads_wait(const kvr_thread* threads, size_t count, bool wait_all, int timeout_ms) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS) return KVR_WAIT_FAILED;
    HANDLE handles[MAXIMUM_WAIT_OBJECTS];
    for (size_t i = 0; i < count; ++i) {
        if (threads[i].is_null()) return KVR_WAIT_FAILED;
        handles[i] = threads[i].object()->handle.get();
    }
    DWORD timeout = timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms);
    DWORD rc = WaitForMultipleObjectsEx(static_cast<DWORD>(count), handles, wait_all ? TRUE : FALSE, timeout, FALSE);
    if (rc == WAIT_TIMEOUT) return KVR_WAIT_TIMEOUT;
    if (rc < WAIT_OBJECT_0 + count) return rc - WAIT_OBJECT_0;
    return KVR_WAIT_FAILED;
}

int kvr_thread_end_at_alertable(const kvr_thread* thread) {
    if (thread->is_null()) return -1;
    return QueueUserAPC(end_thread_routine, thread->object()->handle.get(), 0) != 0 ? 0 : -1;
}

// ---- stop requests and alertable sleeps

HANDLE kvr_stop_event() { return stop_event(); }

namespace {
// Mirrors the event for the look a listener takes at every connection: a look
// at the event itself is a call into the system (a Wine server request).
std::atomic<bool> stop_flag{false};
}  // namespace

void kvr_request_stop() {
    stop_flag.store(true);
    if (stop_event() != nullptr) SetEvent(stop_event());
}

bool kvr_stop_requested() { return stop_flag.load(); }

void kvr_clear_stop() {
    if (stop_event() != nullptr) ResetEvent(stop_event());
    stop_flag.store(false);
}

int kvr_sleep_alertable(unsigned milliseconds) {
    if (stop_event() == nullptr) {
        SleepEx(milliseconds, TRUE);
        return 0;
    }
    return WaitForSingleObjectEx(stop_event(), milliseconds, TRUE) == WAIT_OBJECT_0 ? 1 : 0;
}
