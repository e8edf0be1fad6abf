// One owning type for every kind of system handle: a descriptor, a HANDLE, a
// service or PDH handle, an event log handle, a COM interface. The traits name
// the handle type, its invalid value and the call that closes it; the owner
// closes a valid handle exactly once, in its destructor or on reset.
#pragma once

#include <utility>

template <typename traits>
class unique_handle {
public:
    using handle_type = typename traits::type;

    unique_handle() = default;
    explicit unique_handle(handle_type handle) : handle_(handle) {}
    ~unique_handle() { reset(); }
    unique_handle(unique_handle&& other) noexcept : handle_(other.release()) {}
    unique_handle& operator=(unique_handle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    unique_handle(const unique_handle&) = delete;
    unique_handle& operator=(const unique_handle&) = delete;

    handle_type get() const { return handle_; }
    bool valid() const { return handle_ != traits::invalid(); }
    explicit operator bool() const { return valid(); }

    // Closes the handle held, if any, and gives the place for a call that
    // fills in a new one (CoCreateInstance, OpenProcessToken...).
    handle_type* put() {
        reset();
        return &handle_;
    }
    // Gives up ownership without closing.
    handle_type release() { return std::exchange(handle_, traits::invalid()); }
    // Closes the handle held, if any, and takes `handle`.
    void reset(handle_type handle = traits::invalid()) {
        handle_type old = std::exchange(handle_, handle);
        if (old != traits::invalid()) traits::close(old);
    }

private:
    handle_type handle_ = traits::invalid();
};

#ifdef _WIN32
#include <windows.h>

// A HANDLE whose failure value is null (processes, threads, mutexes, events,
// job objects, pipes).
struct win_handle_traits {
    using type = HANDLE;
    static HANDLE invalid() { return nullptr; }
    static void close(HANDLE handle) { CloseHandle(handle); }
};
using unique_win_handle = unique_handle<win_handle_traits>;

// A HANDLE whose failure value is INVALID_HANDLE_VALUE (CreateFileW, snapshots).
struct file_handle_traits {
    using type = HANDLE;
    static HANDLE invalid() { return INVALID_HANDLE_VALUE; }
    static void close(HANDLE handle) { CloseHandle(handle); }
};
using unique_file_handle = unique_handle<file_handle_traits>;

// A COM interface pointer, released once.
template <typename interface_type>
struct com_traits {
    using type = interface_type*;
    static interface_type* invalid() { return nullptr; }
    static void close(interface_type* object) { object->Release(); }
};
template <typename interface_type>
using unique_com = unique_handle<com_traits<interface_type>>;

// The service, PDH and event log handles have their own closers; their
// owners are in kvrcommon/win32_handles.h, which brings in those headers.
#else
#include <unistd.h>

struct fd_traits {
    using type = int;
    static constexpr int invalid() { return -1; }
    static void close(int fd) { ::close(fd); }
};
using unique_fd = unique_handle<fd_traits>;
#endif
