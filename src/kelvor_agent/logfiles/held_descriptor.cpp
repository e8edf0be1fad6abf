// The descriptors that log items keep open between checks, counted agent-wide so
// that all active checks threads together stay within MaxHeldLogFiles.
#include <atomic>

#include "kelvor_agent/logfiles/log_position.h"
#include "kvrcommon/encoding.h"
#include "kvrlog/log.h"

namespace {

std::atomic<int> held_count{0};
std::atomic<bool> bound_warned{false};
std::atomic<int> last_bound{0};

}  // namespace

held_descriptor::held_descriptor(int fd, int max_held, const std::string& filename) {
    last_bound.store(max_held);
    int held = held_count.load();
    while (held < max_held && !held_count.compare_exchange_weak(held, held + 1)) {
    }
    if (held >= max_held) {
        file_close(fd);
        if (!bound_warned.exchange(true))
            log_write(LOG_LEVEL_WARNING,
                      "cannot keep log file \"%s\" open between checks: %d log files are held, as many as "
                      "MaxHeldLogFiles allows; its rest after a rotation may be lost",
                      filename.c_str(), held);
        return;
    }
    fd_ = fd;
}

held_descriptor& held_descriptor::operator=(held_descriptor&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void held_descriptor::reset() {
    if (fd_ == -1) return;
    file_close(fd_);
    fd_ = -1;
    // Well below the bound again: the next refusal is worth a warning.
    if (held_count.fetch_sub(1) - 1 < last_bound.load() * 9 / 10) bound_warned.store(false);
}

int held_descriptor::count() { return held_count.load(); }
