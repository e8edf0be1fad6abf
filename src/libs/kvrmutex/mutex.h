// Mutexes and the calling thread's identifier: the part of the thread wrappers
// that the log itself locks with, so it sits below the log and reports nothing
// by itself. Creation and destruction failures are returned with their text;
// a lock or unlock failure, which no caller can recover from, goes to the
// failure handler that the program installs.
#pragma once

#include <memory>
#include <string>

// Identifier of the calling thread (GetCurrentThreadId / gettid).
long kvr_thread_id();

// Names of the agent's two mutexes, kept as labels. Each is a mutex of this
// process on both targets: a system-wide name would let any other process of
// the session hold or abandon it. The log adds a file lock for other processes.
inline constexpr const char* KVR_MUTEX_LOG = "KVR_MUTEX_LOG";
inline constexpr const char* KVR_MUTEX_PERFSTAT = "KVR_MUTEX_PERFSTAT";

struct kvr_mutex_object;

// A mutex handle or null. Every operation on a null handle does nothing and
// succeeds: the single-threaded print and test modes never create their mutexes.
// The mutex is re-entrant for the thread that holds it.
class kvr_mutex {
public:
    kvr_mutex();
    ~kvr_mutex();  // closes a handle still held, without reporting
    kvr_mutex(kvr_mutex&& other) noexcept;
    kvr_mutex& operator=(kvr_mutex&& other) noexcept;
    kvr_mutex(const kvr_mutex&) = delete;
    kvr_mutex& operator=(const kvr_mutex&) = delete;

    bool is_null() const { return !object_; }
    kvr_mutex_object* object() const { return object_.get(); }
    void reset(std::unique_ptr<kvr_mutex_object> object);

private:
    std::unique_ptr<kvr_mutex_object> object_;
};

// 1 on success; on failure returns 0 with "error on mutex creating: %s" in
// `error` (which may be null). A handle already held is kept (creating twice
// opens nothing new).
int kvr_mutex_create(kvr_mutex* mutex, const char* name, std::string* error);
// 1 on success or for a null handle; on failure keeps the handle and returns 0
// with "error on mutex destroying: %s" in `error` (which may be null).
int kvr_mutex_destroy(kvr_mutex* mutex, std::string* error);

// Called with "[file:'%s',line:%d] lock failed: %s" (or "unlock failed") when
// a lock or unlock fails; it must not return. The program's handler prints the
// message and ends the process with exit code 1. Without one, the message goes
// to standard error and the process aborts.
using kvr_mutex_failure_handler = void (*)(const char* message);
void kvr_set_mutex_failure_handler(kvr_mutex_failure_handler handler);

// A mutex that a thread of this process left locked when it ended (ended at
// a stop, or by a fault) is taken over by the next lock, which then succeeds.
// That is reported, not fatal: the message "[file:'%s',line:%d] lock: the
// mutex was left locked by a thread that ended; taken over" goes to the
// warning handler (the program logs it), or to standard error without one.
// The handler runs while the mutex is held, so it may lock it again.
using kvr_mutex_warning_handler = void (*)(const char* message);
void kvr_set_mutex_warning_handler(kvr_mutex_warning_handler handler);

void kvr_mutex_lock_at(const char* file, int line, kvr_mutex* mutex);
void kvr_mutex_unlock_at(const char* file, int line, kvr_mutex* mutex);

#define KVR_MUTEX_LOCK(mutex) kvr_mutex_lock_at(__FILE__, __LINE__, (mutex))
#define KVR_MUTEX_UNLOCK(mutex) kvr_mutex_unlock_at(__FILE__, __LINE__, (mutex))

// Holds a mutex for a scope; the source location is the guard's.
class kvr_mutex_guard {
public:
    kvr_mutex_guard(const char* file, int line, kvr_mutex* mutex) : file_(file), line_(line), mutex_(mutex) {
        kvr_mutex_lock_at(file_, line_, mutex_);
    }
    ~kvr_mutex_guard() { kvr_mutex_unlock_at(file_, line_, mutex_); }
    kvr_mutex_guard(const kvr_mutex_guard&) = delete;
    kvr_mutex_guard& operator=(const kvr_mutex_guard&) = delete;

private:
    const char* file_;
    int line_;
    kvr_mutex* mutex_;
};

#define KVR_MUTEX_GUARD(name, mutex) kvr_mutex_guard name(__FILE__, __LINE__, (mutex))

// The part of a source path that starts at its last "src" directory, so that
// messages name "src/libs/kvrlog/log.cpp" wherever the tree was built.
const char* kvr_source_location(const char* file);

// The mutex wrappers' side of a failure: formats the message and hands it to
// the handler (for the platform files).
[[noreturn]] void kvr_mutex_failed(const char* file, int line, const char* operation, const char* reason);
void kvr_mutex_taken_over(const char* file, int line);
