// POSIX mutexes behind the agent's mutex wrappers: recursive and robust, so
// that a mutex left locked by an ended thread is taken over by the next lock
// (and reported) as an abandoned Win32 mutex is.
#include <pthread.h>
#include <cerrno>
#include <sys/syscall.h>
#include <unistd.h>

#include "kvrbase/error_text.h"
#include "kvrbase/str.h"
#include "kvrmutex/mutex.h"

long kvr_thread_id() { return static_cast<long>(syscall(SYS_gettid)); }

// ---- mutexes

struct kvr_mutex_object {
    pthread_mutex_t mutex;
    bool initialized = false;
    ~kvr_mutex_object() {
        if (initialized) pthread_mutex_destroy(&mutex);
    }
};

kvr_mutex::kvr_mutex() = default;
kvr_mutex::~kvr_mutex() = default;
kvr_mutex::kvr_mutex(kvr_mutex&& other) noexcept = default;
kvr_mutex& kvr_mutex::operator=(kvr_mutex&& other) noexcept = default;
void kvr_mutex::reset(std::unique_ptr<kvr_mutex_object> object) { object_ = std::move(object); }

int kvr_mutex_create(kvr_mutex* mutex, const char* /*name: the mutex is this process's own*/, std::string* error) {
    if (!mutex->is_null()) return 1;
    pthread_mutexattr_t attributes;
    int rc = pthread_mutexattr_init(&attributes);
    if (rc == 0) {
        rc = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
        if (rc == 0) rc = pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
        if (rc == 0) {
            auto object = std::make_unique<kvr_mutex_object>();
            rc = pthread_mutex_init(&object->mutex, &attributes);
            if (rc == 0) {
                object->initialized = true;
                mutex->reset(std::move(object));
            }
        }
        pthread_mutexattr_destroy(&attributes);
    }
    if (rc != 0) {
        if (error != nullptr)
            *error = format_string("error on mutex creating: %s", system_error_text(static_cast<unsigned long>(rc)));
        return 0;
    }
    return 1;
}

int kvr_mutex_destroy(kvr_mutex* mutex, std::string* error) {
    if (mutex->is_null()) return 1;
    int rc = pthread_mutex_destroy(&mutex->object()->mutex);
    if (rc != 0) {
        if (error != nullptr)
            *error = format_string("error on mutex destroying: %s", system_error_text(static_cast<unsigned long>(rc)));
        return 0;
    }
    mutex->object()->initialized = false;
    mutex->reset(nullptr);
    return 1;
}

void kvr_mutex_lock_at(const char* file, int line, kvr_mutex* mutex) {
    if (mutex->is_null()) return;
    int rc = pthread_mutex_lock(&mutex->object()->mutex);
    if (rc == EOWNERDEAD) {
        rc = pthread_mutex_consistent(&mutex->object()->mutex);
        if (rc == 0) {
            kvr_mutex_taken_over(file, line);
            return;
        }
    }
    if (rc != 0) kvr_mutex_failed(file, line, "lock", system_error_text(static_cast<unsigned long>(rc)));
}

void kvr_mutex_unlock_at(const char* file, int line, kvr_mutex* mutex) {
    if (mutex->is_null()) return;
    int rc = pthread_mutex_unlock(&mutex->object()->mutex);
    if (rc != 0) kvr_mutex_failed(file, line, "unlock", system_error_text(static_cast<unsigned long>(rc)));
}
