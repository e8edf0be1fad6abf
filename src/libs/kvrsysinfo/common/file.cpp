#include "kvrsysinfo/common/file.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "kvrbase/error_text.h"
#include "kvrbase/file.h"
#include "kvrbase/str.h"
#include "kvrcommon/clock.h"
#include "kvrcommon/crc32_cksum.h"
#include "kvrcommon/encoding.h"
#include "kvrcommon/md5.h"
#include "kvrcommon/numbers.h"
#include "kvrregexp/regexp.h"
#include "kvrsysinfo/common/item_file.h"
#include "kvrsysinfo/item_settings.h"
#include "threads/threads.h"

namespace {

constexpr size_t MAX_CONTENTS_SIZE = 64 * 1024;  // vfs.file.contents: the largest file it takes
constexpr size_t LINE_BUFFER_SIZE = 64 * 1024;   // one line of the text items
constexpr size_t DIGEST_CHUNK_SIZE = 64 * 1024;  // one read of the digest items (large reads: fewer calls)
constexpr size_t MAX_ENCODING_SIZE = 31;         // bytes of the encoding parameter used

constexpr const char* TIMEOUT_MESSAGE = "Timeout while processing item.";
constexpr const char* TOO_LARGE_MESSAGE = "File is too large for this check.";
constexpr const char* READ_MESSAGE = "Cannot read from file.";

// The work of a reading item is bounded by Timeout seconds from its start; the
// bound is checked between reads, and a read that has to wait for data waits
// no longer than what is left of it. A stop request ends the work as the
// limit does.
class time_limit {
public:
    time_limit() : start_(get_time_double()), timeout_(get_item_settings().timeout) {}
    bool passed() const { return get_time_double() - start_ > timeout_ || kvr_stop_requested(); }
    // Milliseconds left, at least 1 while the limit has not passed.
    int ms_left() const {
        double left = (start_ + timeout_ - get_time_double()) * 1000.0;
        if (left <= 0) return 0;
        return left < 1 ? 1 : static_cast<int>(left);
    }

private:
    double start_;
    int timeout_;
};

// An item's file, open for reading: never a FIFO or a socket (nor, on Windows,
// a pipe or a device), and read so that no read waits past the time limit or a
// stop request.
class item_file {
public:
    explicit item_file(const time_limit& limit) : limit_(limit) {}
    ~item_file() {
        if (fd_ != -1) file_close(fd_);
    }
    item_file(const item_file&) = delete;
    item_file& operator=(const item_file&) = delete;

    // ITEM_OK, or ITEM_FAIL with the message set.
    int open(const char* path, item_result& result);
    int get() const { return fd_; }
    // file_read's result; after -1, timed_out() tells a wait cut short from a
    // failed read.
    int64_t read(void* buffer, size_t size);
    bool timed_out() const { return timed_out_; }
    file_read_function reader() {
        return [this](int, void* buffer, size_t size) { return read(buffer, size); };
    }

private:
    const time_limit& limit_;
    int fd_ = -1;
    bool timed_out_ = false;
};

int fail(item_result& result, std::string message) {
    set_result_message(result, std::move(message));
    return ITEM_FAIL;
}

bool too_many(const item_request& request, int most, item_result& result) {
    if (request.nparam <= most) return false;
    fail(result, "Too many parameters.");
    return true;
}

// The first parameter, or null after setting "Invalid first parameter.".
const char* file_param(const item_request& request, item_result& result) {
    const char* path = get_request_param(request, 0);
    if (path == nullptr || *path == '\0') {
        fail(result, "Invalid first parameter.");
        return nullptr;
    }
    return path;
}

bool empty(const char* text) { return text == nullptr || *text == '\0'; }

// The encoding parameter as used: at most 31 bytes, case kept.
std::string encoding_param(const item_request& request, int i) {
    const char* encoding = get_request_param(request, i);
    if (encoding == nullptr) return {};
    return std::string(encoding, strnlen(encoding, MAX_ENCODING_SIZE));
}

int status_failure(item_result& result, int error) {
    return fail(result, std::string("Cannot obtain file information: ") + errno_text(error));
}

int open_failure(item_result& result, int error) {
    return fail(result, std::string("Cannot open file: ") + errno_text(error));
}

int item_file::open(const char* path, item_result& result) {
    fd_ = item_file_open(path);
    if (fd_ == -1) return open_failure(result, errno);
    if (item_file_is_stream(fd_)) return fail(result, format_string("\"%s\" is not a regular file.", path));
    return ITEM_OK;
}

int64_t item_file::read(void* buffer, size_t size) {
    for (;;) {
        int64_t n = file_read(fd_, buffer, size);
        if (n >= 0 || !item_file_read_would_block(errno)) return n;
        int left = limit_.ms_left();
        if (left == 0 || item_file_wait_readable(fd_, left) < 0) {
            timed_out_ = true;
            return -1;
        }
    }
}

// The message of a failed read.
int read_failure(const item_file& file, item_result& result) {
    return fail(result, file.timed_out() ? TIMEOUT_MESSAGE : READ_MESSAGE);
}

void strip_line_ends(std::string& text) {
    size_t end = text.find_last_not_of("\r\n");
    text.erase(end == std::string::npos ? 0 : end + 1);
}

// Reads the whole file in chunks into `sink`; ITEM_OK, or ITEM_FAIL with the
// message set.
template <typename sink_type>
int read_chunks(const item_request& request, item_result& result, sink_type&& sink) {
    time_limit limit;
    const char* path = file_param(request, result);
    if (path == nullptr) return ITEM_FAIL;
    item_file file(limit);
    if (file.open(path, result) != ITEM_OK) return ITEM_FAIL;
    if (limit.passed()) return fail(result, TIMEOUT_MESSAGE);
    std::string buffer(DIGEST_CHUNK_SIZE, '\0');
    for (;;) {
        int64_t n = file.read(buffer.data(), buffer.size());
        if (n < 0) return read_failure(file, result);
        if (n == 0) break;
        sink(buffer.data(), static_cast<size_t>(n));
        if (limit.passed()) return fail(result, TIMEOUT_MESSAGE);
    }
    return ITEM_OK;
}

// What vfs.file.regexp and vfs.file.regmatch share: the parameters, and the
// search for the first matching line in the range. `test` takes a line (UTF-8,
// line ends removed) and tells whether it matched.
template <typename test_type>
int search_lines(const item_request& request, item_result& result, int most, const char* range_message,
                 test_type&& test) {
    time_limit limit;
    if (too_many(request, most, result)) return ITEM_FAIL;
    const char* path = file_param(request, result);
    if (path == nullptr) return ITEM_FAIL;
    const char* pattern = get_request_param(request, 1);
    if (empty(pattern)) return fail(result, "Invalid second parameter.");
    std::string encoding = encoding_param(request, 2);
    uint32_t start = 0, end = 0;
    const char* message = nullptr;
    if (parse_line_range(get_request_param(request, 3), get_request_param(request, 4), range_message, &start, &end,
                         &message) != 0)
        return fail(result, message);

    item_file file(limit);
    if (file.open(path, result) != ITEM_OK) return ITEM_FAIL;
    if (limit.passed()) return fail(result, TIMEOUT_MESSAGE);

    std::string buffer(LINE_BUFFER_SIZE, '\0');
    uint64_t number = 0;
    for (;;) {
        int64_t n = read_line(file.get(), buffer.data(), buffer.size(), encoding.c_str(), file.reader());
        if (n < 0) return read_failure(file, result);
        if (n == 0) return ITEM_OK;
        if (limit.passed()) return fail(result, TIMEOUT_MESSAGE);
        ++number;
        if (number < start) continue;
        std::string line = convert_to_utf8(buffer.data(), static_cast<size_t>(n), encoding.c_str());
        strip_line_ends(line);
        if (test(pattern, line)) return ITEM_OK;
        if (number >= end) return ITEM_OK;
    }
}

}  // namespace

int parse_line_range(const char* start_text, const char* end_text, const char* range_message, uint32_t* start,
                     uint32_t* end, const char** message) {
    *start = 0;
    *end = UINT32_MAX;
    if (!empty(start_text) && parse_uint_range(start_text, strlen(start_text), start, 0, UINT32_MAX) != 0) {
        *message = "Invalid fourth parameter.";
        return -1;
    }
    if (!empty(end_text) && parse_uint_range(end_text, strlen(end_text), end, 0, UINT32_MAX) != 0) {
        *message = "Invalid fifth parameter.";
        return -1;
    }
    if (*start > *end) {
        *message = range_message;
        return -1;
    }
    return 0;
}

int vfs_file_size(const item_request& request, item_result& result) {
    if (too_many(request, 1, result)) return ITEM_FAIL;
    const char* path = file_param(request, result);
    if (path == nullptr) return ITEM_FAIL;
    kvr_stat_t status;
    if (stat_utf8(path, &status) != 0) return status_failure(result, errno);
    set_result_uint64(result, static_cast<uint64_t>(status.st_size));
    return ITEM_OK;
}

int vfs_file_time(const item_request& request, item_result& result) {
    if (too_many(request, 2, result)) return ITEM_FAIL;
    const char* path = file_param(request, result);
    if (path == nullptr) return ITEM_FAIL;
    kvr_stat_t status;
    if (stat_utf8(path, &status) != 0) return status_failure(result, errno);
    const char* mode = get_request_param(request, 1);
    std::string_view word = empty(mode) ? "modify" : mode;
    int64_t seconds;
    if (word == "modify")
        seconds = status.st_mtime;
    else if (word == "access")
        seconds = status.st_atime;
    else if (word == "change")
        seconds = status.st_ctime;
    else
        return fail(result, "Invalid second parameter.");
    set_result_uint64(result, static_cast<uint64_t>(seconds));
    return ITEM_OK;
}

int vfs_file_exists(const item_request& request, item_result& result) {
    if (too_many(request, 1, result)) return ITEM_FAIL;
    const char* path = file_param(request, result);
    if (path == nullptr) return ITEM_FAIL;
    kvr_stat_t status;
    if (stat_utf8(path, &status) != 0) {
        if (errno != ENOENT) return status_failure(result, errno);
        set_result_uint64(result, 0);
        return ITEM_OK;
    }
    set_result_uint64(result, (status.st_mode & S_IFMT) == S_IFREG ? 1 : 0);
    return ITEM_OK;
}

int vfs_file_contents(const item_request& request, item_result& result) {
    time_limit limit;
    if (too_many(request, 2, result)) return ITEM_FAIL;
    const char* path = file_param(request, result);
    if (path == nullptr) return ITEM_FAIL;
    std::string encoding = encoding_param(request, 1);

    kvr_stat_t status;
    if (stat_utf8(path, &status) != 0) return status_failure(result, errno);
    if (limit.passed()) return fail(result, TIMEOUT_MESSAGE);
    if (status.st_size < 0 || static_cast<uint64_t>(status.st_size) > MAX_CONTENTS_SIZE)
        return fail(result, TOO_LARGE_MESSAGE);

    item_file file(limit);
    if (file.open(path, result) != ITEM_OK) return ITEM_FAIL;
    if (limit.passed()) return fail(result, TIMEOUT_MESSAGE);

    std::string buffer(LINE_BUFFER_SIZE, '\0');
    std::string text;
    uint64_t total = 0;
    for (;;) {
        int64_t n = read_line(file.get(), buffer.data(), buffer.size(), encoding.c_str(), file.reader());
        if (n < 0) return read_failure(file, result);
        if (n == 0) break;
        if (limit.passed()) return fail(result, TIMEOUT_MESSAGE);
        total += static_cast<uint64_t>(n);
        if (total > MAX_CONTENTS_SIZE) return fail(result, TOO_LARGE_MESSAGE);  // the file grew
        // A text value ends at a NUL byte: a line that holds one gives its bytes
        // up to there.
        text += convert_to_utf8(buffer.data(), static_cast<size_t>(n), encoding.c_str()).c_str();
    }
    strip_line_ends(text);
    set_result_text(result, std::move(text));
    return ITEM_OK;
}

int vfs_file_regexp(const item_request& request, item_result& result) {
    const char* output = get_request_param(request, 5);
    std::optional<std::string> found;
    int rc = search_lines(request, result, 6, "Start line parameter must not exceed end line.",
                          [&](const char* pattern, const std::string& line) {
                              found = regex_substitute(line.c_str(), pattern, output);
                              return found.has_value();
                          });
    if (rc == ITEM_OK) set_result_string(result, found.value_or(std::string()));
    return rc;
}

int vfs_file_regmatch(const item_request& request, item_result& result) {
    bool matched = false;
    int rc = search_lines(request, result, 5, "Start line must not exceed end line.",
                          [&](const char* pattern, const std::string& line) {
                              matched = regex_match(line.c_str(), pattern, nullptr) != nullptr;
                              return matched;
                          });
    if (rc == ITEM_OK) set_result_uint64(result, matched ? 1 : 0);
    return rc;
}

int vfs_file_md5sum(const item_request& request, item_result& result) {
    if (too_many(request, 1, result)) return ITEM_FAIL;
    md5_state md5;
    md5_init(&md5);
    int rc = read_chunks(request, result, [&](const char* data, size_t size) { md5_append(&md5, data, size); });
    if (rc != ITEM_OK) return rc;
    unsigned char digest[16];
    md5_finish(&md5, digest);
    set_result_string(result, md5_hex(digest));
    return ITEM_OK;
}

int vfs_file_cksum(const item_request& request, item_result& result) {
    if (too_many(request, 1, result)) return ITEM_FAIL;
    cksum_state cksum;
    int rc = read_chunks(request, result, [&](const char* data, size_t size) { cksum_append(&cksum, data, size); });
    if (rc != ITEM_OK) return rc;
    set_result_uint64(result, cksum_finish(&cksum));
    return ITEM_OK;
}
