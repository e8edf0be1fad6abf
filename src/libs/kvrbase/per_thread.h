#pragma once
// An object of each thread, made at its first use in that thread and
// destroyed when that thread ends; for per-thread state whose type has a
// destructor, in place of thread_local.
//
// With the MinGW run time, thread_local storage is emulated, and at a
// thread's end the emulated blocks are freed before the destructors of the
// thread's thread_local objects run, so each such destructor works on freed
// memory. When that faults, the loader swallows the fault, the thread ends
// still holding a lock of the threads library, and the process later hangs in
// exit(). Here the object lives on the heap and is destroyed by the system's
// own end-of-thread callback (a pthread key's destructor, a fiber-local
// storage callback on Windows), which runs before that storage is freed.
//
// An object of the main thread is never destroyed: the process ends first.

#include <new>

using per_thread_destroy = void (*)(void* object);

// A new slot that is empty in every thread; `destroy` is called at the end of
// each thread whose value is not null. Aborts when the system has no slot
// left: every slot is made at start-up, so that happens only by a fault.
unsigned long per_thread_slot_create(per_thread_destroy destroy);
void* per_thread_slot_get(unsigned long slot);
void per_thread_slot_set(unsigned long slot, void* value);

template <class T>
class per_thread {
public:
    per_thread() : slot_(per_thread_slot_create(&destroy)) {}
    per_thread(const per_thread&) = delete;
    per_thread& operator=(const per_thread&) = delete;

    T& get() {
        void* object = per_thread_slot_get(slot_);
        if (object == nullptr) {
            object = new T();
            per_thread_slot_set(slot_, object);
        }
        return *static_cast<T*>(object);
    }

private:
    static void destroy(void* object) { delete static_cast<T*>(object); }

    unsigned long slot_;
};
