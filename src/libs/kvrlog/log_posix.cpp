// The log's Linux side: local clock, files, an advisory lock (flock) on the log
// file so that several agents writing one file stay ordered, and syslog(3) in
// place of the Windows event log.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "kvrbase/str.h"
#include "kvrlog/log.h"
#include "kvrlog/log_platform.h"
#include "kvrlog/syslog_api.h"
#include "kvrmutex/mutex.h"

void read_log_clock(log_clock_reading* reading) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    reading->year = local.tm_year + 1900;
    reading->month = local.tm_mon + 1;
    reading->day = local.tm_mday;
    reading->hour = local.tm_hour;
    reading->minute = local.tm_min;
    reading->second = local.tm_sec;
    reading->millisecond = now.tv_nsec / 1000000;
}

FILE* log_file_open(const char* path, const char* mode) {
    std::string close_on_exec_mode = std::string(mode) + "e";
    return fopen(path, close_on_exec_mode.c_str());
}

bool log_file_append_whole(FILE* file, const std::string& text) {
    int fd = fileno(file);
    // Nothing else writes the file meanwhile: the caller holds the log lock.
    off_t start = lseek(fd, 0, SEEK_END);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    bool whole = done == text.size();
    if (!whole && start >= 0 && ftruncate(fd, start) != 0) {
        // The cut line stays; nothing better can be done about it here.
    }
    fclose(file);
    return whole;
}

int log_file_rename(const char* from, const char* to) { return rename(from, to) == 0 ? 0 : errno; }

void log_file_remove(const char* path) { unlink(path); }

namespace {

bool same_file(int fd, const char* path) {
    struct stat by_handle;
    struct stat by_path;
    return fstat(fd, &by_handle) == 0 && stat(path, &by_path) == 0 && by_handle.st_dev == by_path.st_dev &&
           by_handle.st_ino == by_path.st_ino;
}

}  // namespace

// Another process may rotate the file while this one waits for the lock; the
// lock then belongs to the old file, so it is taken again on the file that is
// at the path now. The number of attempts is bounded: after that the message
// is written with the lock it has.
int log_file_lock(const char* path) {
    constexpr int attempts = 100;
    int fd = -1;
    for (int i = 0; i < attempts; ++i) {
        fd = open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) return -1;
        while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        if (same_file(fd, path) || i + 1 == attempts) break;
        close(fd);
        fd = -1;
    }
    return fd;
}

int log_file_relock(int token, const char* path) {
    // Take the new file before letting go of the old one, so that no writer
    // that waited on the old file slips in between.
    int fd = log_file_lock(path);
    log_file_unlock(token);
    return fd;
}

void log_file_unlock(int token) {
    if (token >= 0) close(token);  // closing the descriptor releases the flock
}

// ---- syslog

namespace {

void write_syslog(int priority, const char* text) { syslog(priority, "%s", text); }

std::string& syslog_identity() {
    static std::string identity;  // syslog keeps the pointer, so the text must live on
    return identity;
}

int syslog_priority(int level) {
    switch (level) {
        case LOG_LEVEL_CRIT:
        case LOG_LEVEL_ERR: return LOG_ERR;
        case LOG_LEVEL_WARNING: return LOG_WARNING;
        case LOG_LEVEL_DEBUG: return LOG_DEBUG;
        default: return LOG_INFO;
    }
}

bool system_log_reachable(std::string* reason) { return log_socket_reachable(_PATH_LOG, reason); }

}  // namespace

bool log_socket_reachable(const char* path, std::string* reason) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof(address.sun_path)) {
        *reason = format_string("connect() to \"%s\" failed: %s", path, errno_text(ENAMETOOLONG));
        return false;
    }
    strcpy(address.sun_path, path);
    int error = 0;
    // syslog(3) takes a stream socket where the datagram one is refused.
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error = errno;
            continue;
        }
        int rc = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
        error = rc == 0 ? 0 : errno;
        close(fd);
        if (rc == 0) return true;
        if (error != EPROTOTYPE) break;
    }
    *reason = format_string("connect() to \"%s\" failed: %s", path, errno_text(error));
    return false;
}

syslog_functions& syslog_api() {
    static syslog_functions functions{openlog, write_syslog, closelog, system_log_reachable};
    return functions;
}

bool system_log_open(const std::string& source_name, std::string* reason) {
    if (!syslog_api().reachable(reason)) return false;
    syslog_identity() = source_name;
    syslog_api().open(syslog_identity().c_str(), LOG_PID, LOG_DAEMON);
    return true;
}

void system_log_write(int level, const std::string& message) {
    std::string text = format_string("[%li]: ", kvr_thread_id());
    text += message;
    syslog_api().write(syslog_priority(level), text.c_str());
}

void system_log_close() { syslog_api().close(); }

