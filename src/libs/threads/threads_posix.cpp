#include <sys/syscall.h>
#include <unistd.h>

#include "threads/threads.h"

long kvr_thread_id() { return static_cast<long>(syscall(SYS_gettid)); }
