// Threads, mutexes, alertable sleeps and the millisecond wall clock: the small
// platform wrappers every other module uses instead of the platform's own calls.
// The mutexes (threads/mutex.h) sit below the log; the rest may log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "kvrmutex/mutex.h"

// ---- threads

using kvr_thread_entry = unsigned (*)(void* argument);

struct kvr_thread_object;

// A running or ended thread, or null. Dropping a handle that was never waited
// for lets the thread run on by itself.
class kvr_thread {
public:
    kvr_thread();
    ~kvr_thread();
    kvr_thread(kvr_thread&& other) noexcept;
    kvr_thread& operator=(kvr_thread&& other) noexcept;
    kvr_thread(const kvr_thread&) = delete;
    kvr_thread& operator=(const kvr_thread&) = delete;

    bool is_null() const { return !object_; }
    kvr_thread_object* object() const { return object_.get(); }
    void reset(std::unique_ptr<kvr_thread_object> object);

private:
    std::unique_ptr<kvr_thread_object> object_;
};

// Starts `entry(argument)` at once with the default stack. On failure logs at
// critical level "failed to create a thread: %s" and returns a null handle.
kvr_thread kvr_thread_start(kvr_thread_entry entry, void* argument);

// Waits for the thread, takes its exit code and closes the handle (which
// becomes null). Failures return 0 with "Error on thread waiting. [%s]",
// "Error on thread exit code receiving. [%s]" or "Error on thread closing.
// [%s]" in `error` (which may be null); a null handle gives 0 at once.
unsigned kvr_thread_wait(kvr_thread* thread, std::string* error);

// Results of kvr_threads_wait besides the index of an ended thread; the same
// values as the Win32 wait, so that they can be logged as "code:%lu".
inline constexpr unsigned long KVR_WAIT_TIMEOUT = 0x102;
inline constexpr unsigned long KVR_WAIT_FAILED = 0xFFFFFFFF;
inline constexpr int KVR_WAIT_INFINITE = -1;

// Waits until all (wait_all) or any of `count` threads have ended, at most
// timeout_ms milliseconds (KVR_WAIT_INFINITE: no limit). Returns the index of
// an ended thread (0 when all have ended), KVR_WAIT_TIMEOUT, or KVR_WAIT_FAILED
// when a handle is null or the wait itself fails. The handles stay open.
unsigned long kvr_threads_wait(const kvr_thread* threads, size_t count, bool wait_all, int timeout_ms);

// Makes the thread end, with exit code 0, at its next alertable sleep (or at
// once if it is sleeping now); a thread that never sleeps again is not ended.
// 0 on success, -1 for a null handle or when the request cannot be queued.
// On Windows this is an asynchronous procedure call that ends the thread
// without unwinding; on Linux the thread leaves through pthread_exit, which
// unwinds its stack, so no noexcept function may lie between the thread's
// entry and that sleep.
int kvr_thread_end_at_alertable(const kvr_thread* thread);

// ---- stopping and alertable sleeps

// From now on every alertable sleep of every thread returns at once; sleeps in
// progress wake. Not for a signal handler on Linux (it takes a lock).
void kvr_request_stop();
bool kvr_stop_requested();
// Clears a stop request, for a process that runs the agent's loops again
// (the unit tests).
void kvr_clear_stop();

// Sleeps up to `milliseconds`; returns 0 after the full time and 1 when a stop
// request woke it early. A thread asked to end by kvr_thread_end_at_alertable
// ends inside this call.
int kvr_sleep_alertable(unsigned milliseconds);

// ---- millisecond wall clock

// Seconds and milliseconds of the wall clock (the C run time's ftime clock).
struct ms_timestamp {
    int64_t sec;
    int millitm;
};

void get_ms_timestamp(ms_timestamp* now);
// (end.sec - start.sec) * 1000 + end.millitm - start.millitm in 32-bit
// arithmetic; a negative result is 0.
int ms_elapsed(const ms_timestamp& start, const ms_timestamp& end);
