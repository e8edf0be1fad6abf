// Threads, mutexes and the thread identifiers that log lines carry.
#pragma once

// Identifier of the calling thread (GetCurrentThreadId / gettid).
long kvr_thread_id();
