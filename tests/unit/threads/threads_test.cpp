// Mutexes, threads, stop requests, alertable sleeps and the millisecond clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

#include "kvrbase/per_thread.h"
#include "threads/threads.h"

namespace {

// ---- mutexes

TEST(Mutex, NullHandleDoesNothing) {
    kvr_mutex mutex;
    ASSERT_TRUE(mutex.is_null());
    KVR_MUTEX_LOCK(&mutex);
    KVR_MUTEX_UNLOCK(&mutex);
    KVR_MUTEX_UNLOCK(&mutex);  // would fail on a real mutex that is not held
    EXPECT_EQ(kvr_mutex_destroy(&mutex, nullptr), 1);
    EXPECT_TRUE(mutex.is_null());
}

TEST(Mutex, CreateLockReentrantAndDestroy) {
    kvr_mutex mutex;
    ASSERT_EQ(kvr_mutex_create(&mutex, "kvr_test_reentrant", nullptr), 1);
    ASSERT_FALSE(mutex.is_null());
    KVR_MUTEX_LOCK(&mutex);
    KVR_MUTEX_LOCK(&mutex);  // re-entrant for its owner
    KVR_MUTEX_UNLOCK(&mutex);
    KVR_MUTEX_UNLOCK(&mutex);
    EXPECT_EQ(kvr_mutex_destroy(&mutex, nullptr), 1);
    EXPECT_TRUE(mutex.is_null());
}

struct counter_work {
    kvr_mutex* mutex;
    volatile long* counter;
    int rounds;
};

unsigned count_under_lock(void* raw) {
    auto* work = static_cast<counter_work*>(raw);
    for (int i = 0; i < work->rounds; ++i) {
        KVR_MUTEX_GUARD(guard, work->mutex);
        long value = *work->counter;  // a read and a write apart: lost updates without the lock
        *work->counter = value + 1;
    }
    return 0;
}

TEST(Mutex, ExcludesOtherThreads) {
    kvr_mutex mutex;
    ASSERT_EQ(kvr_mutex_create(&mutex, "kvr_test_exclusion", nullptr), 1);
    volatile long counter = 0;
    counter_work work{&mutex, &counter, 20000};
    constexpr int thread_count = 4;
    kvr_thread threads[thread_count];
    for (kvr_thread& thread : threads) {
        thread = kvr_thread_start(count_under_lock, &work);
        ASSERT_FALSE(thread.is_null());
    }
    for (kvr_thread& thread : threads) kvr_thread_wait(&thread, nullptr);
    EXPECT_EQ(counter, static_cast<long>(thread_count) * work.rounds);
}

unsigned lock_and_leave(void* raw) {
    KVR_MUTEX_LOCK(static_cast<kvr_mutex*>(raw));
    return 0;  // ends while holding the mutex
}

std::string taken_over_message;
void record_warning(const char* message) { taken_over_message = message; }

// A thread that ended holding a mutex (at a stop, or by a fault) must not
// take the process down with it: the next lock takes the mutex over, says so,
// and the mutex goes on excluding other threads.
TEST(Mutex, LeftLockedByAnEndedThreadIsTakenOverAndReported) {
    kvr_set_mutex_warning_handler(record_warning);
    taken_over_message.clear();
    kvr_mutex mutex;
    ASSERT_EQ(kvr_mutex_create(&mutex, "kvr_test_abandoned", nullptr), 1);
    kvr_thread thread = kvr_thread_start(lock_and_leave, &mutex);
    kvr_thread_wait(&thread, nullptr);
    KVR_MUTEX_LOCK(&mutex);
    const std::string tail = "] lock: the mutex was left locked by a thread that ended; taken over";
    EXPECT_EQ(taken_over_message.rfind("[file:'", 0), 0u) << taken_over_message;
    EXPECT_NE(taken_over_message.find("threads_test.cpp',line:"), std::string::npos) << taken_over_message;
    EXPECT_TRUE(taken_over_message.ends_with(tail)) << taken_over_message;
    KVR_MUTEX_UNLOCK(&mutex);
    taken_over_message.clear();
    volatile long counter = 0;
    counter_work work{&mutex, &counter, 5000};
    kvr_thread other = kvr_thread_start(count_under_lock, &work);
    count_under_lock(&work);
    kvr_thread_wait(&other, nullptr);
    EXPECT_EQ(counter, 2L * work.rounds);
    EXPECT_EQ(taken_over_message, "");
    EXPECT_EQ(kvr_mutex_destroy(&mutex, nullptr), 1);
    kvr_set_mutex_warning_handler(nullptr);
}

#ifdef _WIN32
// Another process of the session must not be able to open the agent's
// mutexes by name: it could hold them, or end while holding them.
TEST(Mutex, IsNotOpenableByName) {
    kvr_mutex mutex;
    ASSERT_EQ(kvr_mutex_create(&mutex, KVR_MUTEX_LOG, nullptr), 1);
    HANDLE opened = OpenMutexW(SYNCHRONIZE, FALSE, L"KVR_MUTEX_LOG");
    DWORD error = GetLastError();
    if (opened != nullptr) CloseHandle(opened);
    EXPECT_EQ(opened, nullptr);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(kvr_mutex_destroy(&mutex, nullptr), 1);
}
#endif

void unlock_mutex_not_held() {
    kvr_mutex mutex;
    if (kvr_mutex_create(&mutex, "kvr_test_not_held", nullptr) == 0) return;
    KVR_MUTEX_UNLOCK(&mutex);
}

// What the program installs: print and exit with status 1.
[[noreturn]] void print_and_exit(const char* message) {
    fprintf(stderr, "handled: %s\n", message);
    exit(1);
}

TEST(MutexDeathTest, UnlockFailureGoesToTheHandler) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    kvr_set_mutex_failure_handler(print_and_exit);
    EXPECT_EXIT(unlock_mutex_not_held(), testing::ExitedWithCode(1),
                "handled: \\[file:'.*threads_test\\.cpp',line:.*\\] unlock failed: .");
    kvr_set_mutex_failure_handler(nullptr);
}

// Without a handler nothing may run on with the guarded data.
TEST(MutexDeathTest, FailureWithoutAHandlerAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    kvr_set_mutex_failure_handler(nullptr);
    EXPECT_DEATH(unlock_mutex_not_held(), "\\[file:'.*threads_test\\.cpp',line:.*\\] unlock failed: .");
}

TEST(SourceLocation, StartsAtTheLastSrcDirectory) {
    struct {
        const char* path;
        const char* expected;
    } cases[] = {
        {"/work/tree/src/libs/kvrlog/log.cpp", "src/libs/kvrlog/log.cpp"},
        {"C:\\build\\src\\libs\\kvrlog\\log.cpp", "src\\libs\\kvrlog\\log.cpp"},
        {"src/libs/threads/threads.cpp", "src/libs/threads/threads.cpp"},
        {"/home/src/agent/src/kelvor_agent/main.cpp", "src/kelvor_agent/main.cpp"},
        {"/home/mysrc/a.cpp", "/home/mysrc/a.cpp"},
        {"/home/srcs/a.cpp", "/home/srcs/a.cpp"},
        {"a.cpp", "a.cpp"},
    };
    for (const auto& c : cases) EXPECT_STREQ(kvr_source_location(c.path), c.expected) << c.path;
}

// ---- threads

unsigned add_forty_two(void* raw) { return 42 + *static_cast<unsigned*>(raw); }

TEST(Thread, StartAndWaitGiveTheExitCode) {
    unsigned argument = 8;
    kvr_thread thread = kvr_thread_start(add_forty_two, &argument);
    ASSERT_FALSE(thread.is_null());
    EXPECT_EQ(kvr_thread_wait(&thread, nullptr), 50u);
    EXPECT_TRUE(thread.is_null());
    EXPECT_EQ(kvr_thread_wait(&thread, nullptr), 0u);  // null handle
}

unsigned sleep_until_stopped(void*) {
    // Bounded: a stop that never wakes the sleep fails the test after a minute.
    return kvr_sleep_alertable(60000) == 1 ? 5 : 6;
}

unsigned end_at_once(void*) { return 3; }

TEST(Thread, WaitForAnyAllAndTimeout) {
    kvr_clear_stop();
    kvr_thread threads[2];
    threads[0] = kvr_thread_start(sleep_until_stopped, nullptr);
    threads[1] = kvr_thread_start(end_at_once, nullptr);
    ASSERT_FALSE(threads[0].is_null());
    ASSERT_FALSE(threads[1].is_null());

    EXPECT_EQ(kvr_threads_wait(threads, 2, false, KVR_WAIT_INFINITE), 1u);
    // The sleeper cannot end before the stop request, so this wait runs out.
    EXPECT_EQ(kvr_threads_wait(threads, 2, true, 50), KVR_WAIT_TIMEOUT);
    kvr_request_stop();
    EXPECT_EQ(kvr_threads_wait(threads, 2, true, KVR_WAIT_INFINITE), 0u);
    EXPECT_EQ(kvr_thread_wait(&threads[0], nullptr), 5u);
    EXPECT_EQ(kvr_thread_wait(&threads[1], nullptr), 3u);
    kvr_clear_stop();
}

TEST(Thread, WaitWithANullHandleFails) {
    kvr_thread threads[2];
    threads[0] = kvr_thread_start(end_at_once, nullptr);
    EXPECT_EQ(kvr_threads_wait(threads, 2, false, KVR_WAIT_INFINITE), KVR_WAIT_FAILED);
    EXPECT_EQ(kvr_threads_wait(threads, 0, false, 0), KVR_WAIT_FAILED);
    EXPECT_EQ(kvr_thread_end_at_alertable(&threads[1]), -1);
    EXPECT_EQ(kvr_thread_wait(&threads[0], nullptr), 3u);
}

std::atomic<int> completed_sleeps{0};
std::atomic<bool> sleeper_running{false};
std::atomic<int> sleeper_objects_destroyed{0};

struct sleeper_object {
    ~sleeper_object() { ++sleeper_objects_destroyed; }
};
per_thread<sleeper_object> sleeper_objects;

unsigned sleep_in_a_loop(void*) {
    sleeper_objects.get();
    sleeper_running = true;
    // Ignores stop requests; only an end request can cut it short.
    for (int i = 0; i < 50; ++i) {
        kvr_sleep_alertable(100);
        ++completed_sleeps;
    }
    return 7;
}

TEST(Thread, EndsAtItsNextAlertableSleep) {
    kvr_clear_stop();
    completed_sleeps = 0;
    sleeper_running = false;
    kvr_thread thread = kvr_thread_start(sleep_in_a_loop, nullptr);
    ASSERT_FALSE(thread.is_null());
    // The request is meant for a thread that runs its own code already.
    for (int i = 0; i < 10000 && !sleeper_running; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(sleeper_running);
    ASSERT_EQ(kvr_thread_end_at_alertable(&thread), 0);
    EXPECT_EQ(kvr_thread_wait(&thread, nullptr), 0u);  // ended with exit code 0, not its own 7
    EXPECT_LT(completed_sleeps.load(), 50);
    // Ended without returning, it still frees its per-thread objects.
    EXPECT_EQ(1, sleeper_objects_destroyed.load());
}

TEST(Stop, WakesLaterSleepsAtOnceUntilCleared) {
    kvr_clear_stop();
    EXPECT_FALSE(kvr_stop_requested());
    EXPECT_EQ(kvr_sleep_alertable(1), 0);
    kvr_request_stop();
    EXPECT_TRUE(kvr_stop_requested());
    EXPECT_EQ(kvr_sleep_alertable(60000), 1);  // returns at once: the stop came first
    kvr_clear_stop();
    EXPECT_FALSE(kvr_stop_requested());
    EXPECT_EQ(kvr_sleep_alertable(1), 0);
}

// ---- millisecond clock

TEST(Elapsed, MillisecondsIn32BitArithmetic) {
    struct {
        ms_timestamp start, end;
        int expected;
    } cases[] = {
        {{10, 500}, {12, 100}, 1600},
        {{10, 900}, {11, 100}, 200},
        {{100, 0}, {100, 0}, 0},
        {{100, 5}, {100, 4}, 0},           // end before start
        {{200, 0}, {100, 999}, 0},
        {{0, 0}, {2147483, 647}, 2147483647},
        {{0, 0}, {2147484, 0}, 0},         // wraps negative
        {{0, 0}, {4294968, 0}, 704},       // wraps around to a small value
    };
    for (const auto& c : cases)
        EXPECT_EQ(ms_elapsed(c.start, c.end), c.expected) << c.start.sec << "." << c.start.millitm << " -> "
                                                          << c.end.sec << "." << c.end.millitm;
}

TEST(Elapsed, TimestampFollowsTheWallClock) {
    time_t before = time(nullptr);
    ms_timestamp now;
    get_ms_timestamp(&now);
    time_t after = time(nullptr);
    EXPECT_GE(now.sec, static_cast<int64_t>(before) - 1);
    EXPECT_LE(now.sec, static_cast<int64_t>(after) + 1);
    EXPECT_GE(now.millitm, 0);
    EXPECT_LE(now.millitm, 999);
}

}  // namespace
