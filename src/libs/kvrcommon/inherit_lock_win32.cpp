#include "kvrcommon/inherit_lock_win32.h"

std::mutex& handle_inheritance_lock() {
    static std::mutex lock;
    return lock;
}
