// stat_utf8 on Linux takes the status without opening the file: opening a device
// node can act on the device, a FIFO has no size to learn, and an empty log that
// the agent may stat but not read must not fail.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kvrbase/file.h"

namespace {

TEST(StatUtf8, TakesTheStatusWithoutOpeningTheFile) {
    char pattern[] = "/tmp/kvr_stat_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    const std::filesystem::path dir(pattern);
    const std::string empty = (dir / "empty.log").string();
    const std::string fifo = (dir / "pipe").string();
    const std::string full = (dir / "full.log").string();
    std::ofstream(empty).close();
    std::ofstream(full) << "abc\n";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    chmod(empty.c_str(), 0);

    struct {
        const std::string& path;
        mode_t type;
        off_t size;
    } cases[] = {{empty, S_IFREG, 0}, {fifo, S_IFIFO, 0}, {full, S_IFREG, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_NE(-1, watch);
        ASSERT_NE(-1, inotify_add_watch(watch, c.path.c_str(), IN_OPEN));
        kvr_stat_t status;
        ASSERT_EQ(0, stat_utf8(c.path.c_str(), &status));
        EXPECT_EQ(c.type, status.st_mode & S_IFMT);
        EXPECT_EQ(c.size, status.st_size);
        // The open event, had there been one, is queued before stat_utf8 returns.
        pollfd p{watch, POLLIN, 0};
        EXPECT_EQ(0, poll(&p, 1, 0)) << "stat_utf8 opened the file";
        close(watch);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
