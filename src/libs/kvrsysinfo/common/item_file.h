// What the file items need from each platform to read a file that may block:
// an open that never waits, the kinds of file that are refused, and a wait for
// data that ends at the item's time limit or at a stop request.
#pragma once

// A descriptor opened read-only (binary, not inherited) without waiting for a
// writer, or -1 with errno set.
int item_file_open(const char* path);

// True for what can only be read as a stream that may never end or never
// start: a FIFO or a socket (Windows: a pipe or a character device).
bool item_file_is_stream(int fd);

// True when a read failed with this errno only because no data is there yet.
bool item_file_read_would_block(int error);

// Waits until the descriptor has data: 1, 0 after `milliseconds`, -1 when a
// stop was requested or the wait failed.
int item_file_wait_readable(int fd, int milliseconds);
