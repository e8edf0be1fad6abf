// POSIX threads behind the agent's thread wrappers: alertable sleeps wait on
// one process-wide condition that a stop request or a thread's end wakes.
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "kvrbase/str.h"
#include "kvrlog/log.h"
#include "threads/stop_fd_posix.h"
#include "threads/threads.h"

// ---- threads, stop requests and alertable sleeps

namespace {

// One lock and one condition for everything a waiter can wait for: a stop
// request, an end request for a sleeping thread, a thread that has finished.
// Waits are rare and short, so a shared notify_all costs nothing.
std::mutex wake_lock;
std::condition_variable wake_condition;
bool stop_flag = false;
// Readable while a stop is requested, for waits in poll() on other
// descriptors; made on first use, guarded by wake_lock.
int stop_eventfd = -1;

void signal_stop_fd() {
    uint64_t one = 1;
    if (stop_eventfd >= 0 && write(stop_eventfd, &one, sizeof(one)) < 0) {
        // A counter already at its limit is readable already.
    }
}

struct thread_state {
    kvr_thread_entry entry = nullptr;
    void* argument = nullptr;
    unsigned exit_code = 0;
    bool finished = false;       // guarded by wake_lock
    bool end_requested = false;  // guarded by wake_lock
};

thread_local std::shared_ptr<thread_state> current_thread;

// Marks the thread finished however it leaves its entry: by returning or by
// the unwinding of pthread_exit when it is ended at an alertable sleep.
struct finish_marker {
    thread_state* state;
    ~finish_marker() {
        std::lock_guard<std::mutex> lock(wake_lock);
        state->finished = true;
        wake_condition.notify_all();
    }
};

void* thread_start(void* raw) {
    // The creator handed over one reference to the state.
    std::unique_ptr<std::shared_ptr<thread_state>> handed(static_cast<std::shared_ptr<thread_state>*>(raw));
    current_thread = *handed;
    handed.reset();
    thread_state* state = current_thread.get();
    finish_marker marker{state};
    state->exit_code = state->entry(state->argument);
    return nullptr;
}

}  // namespace

struct kvr_thread_object {
    pthread_t id{};
    std::shared_ptr<thread_state> state;
    bool joinable = false;
    ~kvr_thread_object() {
        if (joinable) pthread_detach(id);
    }
};

kvr_thread::kvr_thread() = default;
kvr_thread::~kvr_thread() = default;
kvr_thread::kvr_thread(kvr_thread&& other) noexcept = default;
kvr_thread& kvr_thread::operator=(kvr_thread&& other) noexcept = default;
void kvr_thread::reset(std::unique_ptr<kvr_thread_object> object) { object_ = std::move(object); }

kvr_thread kvr_thread_start(kvr_thread_entry entry, void* argument) {
    auto object = std::make_unique<kvr_thread_object>();
    object->state = std::make_shared<thread_state>();
    object->state->entry = entry;
    object->state->argument = argument;
    auto handed = std::make_unique<std::shared_ptr<thread_state>>(object->state);
    int rc = pthread_create(&object->id, nullptr, thread_start, handed.get());
    kvr_thread thread;
    if (rc != 0) {
        log_write(LOG_LEVEL_CRIT, "failed to create a thread: %s", system_error_text(static_cast<unsigned long>(rc)));
        return thread;
    }
    handed.release();  // now owned by thread_start
    object->joinable = true;
    thread.reset(std::move(object));
    return thread;
}

unsigned kvr_thread_wait(kvr_thread* thread, std::string* error) {
    if (thread->is_null()) return 0;
    kvr_thread_object* object = thread->object();
    int rc = pthread_join(object->id, nullptr);
    if (rc != 0) {
        if (error != nullptr)
            *error = format_string("Error on thread waiting. [%s]", system_error_text(static_cast<unsigned long>(rc)));
        return 0;
    }
    object->joinable = false;
    unsigned code = object->state->exit_code;
    thread->reset(nullptr);
    return code;
}

unsigned long kvr_threads_wait(const kvr_thread* threads, size_t count, bool wait_all, int timeout_ms) {
    // The same limits as WaitForMultipleObjects, so that both targets agree.
    if (count == 0 || count > 64) return KVR_WAIT_FAILED;
    for (size_t i = 0; i < count; ++i)
        if (threads[i].is_null()) return KVR_WAIT_FAILED;

    size_t ended = 0;
    auto done = [&] {
        for (size_t i = 0; i < count; ++i) {
            bool finished = threads[i].object()->state->finished;
            if (!wait_all && finished) {
                ended = i;
                return true;
            }
            if (wait_all && !finished) return false;
        }
        ended = 0;
        return wait_all;
    };
    std::unique_lock<std::mutex> lock(wake_lock);
    if (timeout_ms < 0) {
        wake_condition.wait(lock, done);
        return ended;
    }
    if (!wake_condition.wait_for(lock, std::chrono::milliseconds(timeout_ms), done)) return KVR_WAIT_TIMEOUT;
    return ended;
}

int kvr_thread_end_at_alertable(const kvr_thread* thread) {
    if (thread->is_null()) return -1;
    std::lock_guard<std::mutex> lock(wake_lock);
    thread->object()->state->end_requested = true;
    wake_condition.notify_all();
    return 0;
}

void kvr_request_stop() {
    std::lock_guard<std::mutex> lock(wake_lock);
    stop_flag = true;
    signal_stop_fd();
    wake_condition.notify_all();
}

int kvr_stop_fd() {
    std::lock_guard<std::mutex> lock(wake_lock);
    if (stop_eventfd < 0) {
        stop_eventfd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (stop_flag) signal_stop_fd();
    }
    return stop_eventfd;
}

bool kvr_stop_requested() {
    std::lock_guard<std::mutex> lock(wake_lock);
    return stop_flag;
}

int kvr_poll_or_stop(pollfd* fds, nfds_t count, int timeout_ms) {
    std::vector<pollfd> all(fds, fds + count);
    int stop_fd = kvr_stop_fd();
    if (stop_fd >= 0) all.push_back(pollfd{stop_fd, POLLIN, 0});
    int rc = poll(all.data(), all.size(), timeout_ms);
    if (rc < 0) return errno == EINTR ? 0 : -1;
    if (stop_fd >= 0 && (all.back().revents & POLLIN)) return KVR_POLL_STOPPED;
    for (nfds_t i = 0; i < count; ++i) fds[i].revents = all[i].revents;
    return rc;
}

void kvr_clear_stop() {
    std::lock_guard<std::mutex> lock(wake_lock);
    stop_flag = false;
    uint64_t count;
    if (stop_eventfd >= 0 && read(stop_eventfd, &count, sizeof(count)) < 0) {
        // Not readable: nothing was signalled.
    }
}

int kvr_sleep_alertable(unsigned milliseconds) {
    thread_state* self = current_thread.get();  // null in threads not started here
    std::unique_lock<std::mutex> lock(wake_lock);
    bool ending = false;
    bool woken = wake_condition.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] {
        ending = self != nullptr && self->end_requested;
        return ending || stop_flag;
    });
    if (ending) {
        // As an asynchronous procedure call that ends a thread does on Windows:
        // the thread leaves here with exit code 0, its destructors run.
        lock.unlock();
        self->exit_code = 0;
        pthread_exit(nullptr);
    }
    return woken ? 1 : 0;
}
