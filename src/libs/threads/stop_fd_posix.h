#pragma once
// The descriptor that kvr_request_stop makes readable (and kvr_clear_stop
// empties), for poll() waits on other descriptors that must end at a stop
// request too; -1 if it could not be made.
int kvr_stop_fd();

#include <poll.h>

constexpr int KVR_POLL_STOPPED = -2;

// poll() over `fds` that also ends when a stop is requested: poll's result
// (EINTR counts as 0), or KVR_POLL_STOPPED.
int kvr_poll_or_stop(pollfd* fds, nfds_t count, int timeout_ms);
