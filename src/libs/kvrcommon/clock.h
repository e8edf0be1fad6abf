// Unique, increasing timestamps: the system's monotonic counter anchored once to
// the wall clock, so later changes of the wall clock do not move it.
#pragma once

#include <cstdint>

struct timestamp {
    int32_t sec;
    int32_t ns;
};

void get_unique_timestamp(timestamp* ts);
double get_time_double();
double get_ntp_time();  // seconds since 1900

// Platform sources (clock_win32.cpp, clock_posix.cpp).
bool read_high_resolution_counter(uint64_t* counter, uint64_t* frequency);
void read_coarse_time(int64_t* sec, int32_t* ns);
