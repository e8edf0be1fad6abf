// What the start-up code hands to every worker thread; the thread takes
// ownership and frees it after copying.
#pragma once

#include <atomic>
#include <memory>

struct thread_args {
    int thread_number = 0;  // agent-wide, 1 ... thread_count
    int kind_number = 0;    // within its kind, from 1
    unsigned char process_type = 0;
    void* args = nullptr;
};

// 1 while the agent runs; every worker sets it to 0 when its loop ends.
extern std::atomic<int> agent_running;

// The worker's side of the hand-over.
inline std::unique_ptr<thread_args> take_thread_args(void* p) {
    return std::unique_ptr<thread_args>(static_cast<thread_args*>(p));
}
