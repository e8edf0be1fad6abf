// Per-thread objects: one per thread, destroyed whole when their thread ends.
#include "kvrbase/per_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

std::atomic<int> destroyed{0};
std::atomic<int> destroyed_whole{0};

// Its destructor checks that the object is still what it was: a destructor
// that runs on storage already freed finds the heap's own words over it.
struct probe {
    static constexpr uint64_t magic_value = 0x6b76725f70726f62;
    uint64_t magic = magic_value;
    std::string text = std::string(300, 'p');
    int owner = 0;
    ~probe() {
        if (magic == magic_value && text == std::string(300, 'p')) destroyed_whole++;
        destroyed++;
    }
};

per_thread<probe> probes;
per_thread<probe> other_probes;

TEST(PerThread, EachThreadHasItsOwnObjectDestroyedWholeAtItsEnd) {
    struct case_t {
        const char* name;
        int threads;
        bool use_first;   // the thread touches probes
        bool use_second;  // and other_probes
        int expected;     // objects destroyed at the threads' end
    } cases[] = {
        {"one object in one thread", 1, true, false, 1},
        {"two slots of one type are two objects", 1, true, true, 2},
        {"eight threads, one object each", 8, true, false, 8},
        {"a thread that never asks makes none", 3, false, false, 0},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        destroyed = 0;
        destroyed_whole = 0;
        std::atomic<int> own_seen{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < c.threads; t++) {
            threads.emplace_back([&, t] {
                if (c.use_first) {
                    probes.get().owner = t + 1;
                    // Let the other threads set theirs before this one reads.
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    if (probes.get().owner == t + 1 && &probes.get() == &probes.get()) own_seen++;
                }
                if (c.use_second) {
                    other_probes.get().owner = -1;
                    if (probes.get().owner == t + 1) own_seen++;
                }
            });
        }
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(c.expected, destroyed.load());
        EXPECT_EQ(c.expected, destroyed_whole.load());
        EXPECT_EQ(c.threads * ((c.use_first ? 1 : 0) + (c.use_second ? 1 : 0)), own_seen.load());
    }
}

TEST(PerThread, TheMainThreadKeepsItsObjectAcrossCalls) {
    probes.get().owner = 42;
    std::thread([] { probes.get().owner = 7; }).join();
    EXPECT_EQ(42, probes.get().owner);
}

#ifdef _WIN32
TEST(PerThread, LeavesTheLastErrorAsItWas) {
    std::thread([] {
        SetLastError(ERROR_FILE_NOT_FOUND);
        probes.get();  // the first use allocates and stores
        EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
        SetLastError(ERROR_ACCESS_DENIED);
        probes.get();
        EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    }).join();
}
#endif

}  // namespace
