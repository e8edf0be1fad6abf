#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kvrbase/per_thread.h"

unsigned long per_thread_slot_create(per_thread_destroy destroy) {
    pthread_key_t key;
    int rc = pthread_key_create(&key, destroy);
    if (rc != 0) {
        fprintf(stderr, "cannot create a thread-specific data key: %s\n", strerror(rc));
        abort();
    }
    return static_cast<unsigned long>(key);
}

void* per_thread_slot_get(unsigned long slot) { return pthread_getspecific(static_cast<pthread_key_t>(slot)); }

void per_thread_slot_set(unsigned long slot, void* value) {
    int rc = pthread_setspecific(static_cast<pthread_key_t>(slot), value);
    if (rc != 0) {
        fprintf(stderr, "cannot set thread-specific data: %s\n", strerror(rc));
        abort();
    }
}
