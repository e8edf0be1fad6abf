#include "kvrcommon/memory.h"

#include <cstdlib>
#include <new>

#include "kvrlog/log.h"

namespace {

void out_of_memory() {
    log_write(LOG_LEVEL_CRIT, "kvr_malloc: out of memory.");
    std::_Exit(EXIT_FAILURE);
}

}  // namespace

void install_out_of_memory_handler() { std::set_new_handler(out_of_memory); }
