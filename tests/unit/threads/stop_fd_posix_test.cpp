// The stop descriptor that poll() waits of other modules take beside their own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "threads/stop_fd_posix.h"
#include "threads/threads.h"

namespace {

// A pipe that never gets data: a poll on it alone would wait its full time.
struct quiet_pipe {
    int fds[2] = {-1, -1};
    quiet_pipe() { EXPECT_EQ(0, pipe(fds)); }
    ~quiet_pipe() {
        close(fds[0]);
        close(fds[1]);
    }
};

TEST(StopFd, PollEndsAtAStopRequestMadeBeforeOrDuringIt) {
    kvr_clear_stop();
    quiet_pipe quiet;
    pollfd p{quiet.fds[0], POLLIN, 0};
    EXPECT_EQ(0, kvr_poll_or_stop(&p, 1, 10));  // the time runs out: no stop yet

    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kvr_request_stop();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(KVR_POLL_STOPPED, kvr_poll_or_stop(&p, 1, 60000));
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

    // Requested already: every later wait ends at once, until cleared.
    EXPECT_EQ(KVR_POLL_STOPPED, kvr_poll_or_stop(&p, 1, 60000));
    kvr_clear_stop();
    EXPECT_EQ(0, kvr_poll_or_stop(&p, 1, 10));
}

TEST(StopFd, ReportsTheCallersDescriptorWhenItIsReady) {
    kvr_clear_stop();
    quiet_pipe ready;
    ASSERT_EQ(1, write(ready.fds[1], "x", 1));
    pollfd p{ready.fds[0], POLLIN, 0};
    EXPECT_EQ(1, kvr_poll_or_stop(&p, 1, 60000));
    EXPECT_TRUE(p.revents & POLLIN);
}

}  // namespace
