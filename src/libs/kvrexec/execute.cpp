#include "kvrexec/execute.h"

#include "kvrbase/common.h"
#include "kvrlog/log.h"

int finish_execute(int ret, std::string& error, std::string& collected, std::string* output) {
    if (ret == TIMEOUT_ERROR)
        error = "Timeout while executing a shell script.";
    else if (!error.empty())
        log_write(LOG_LEVEL_WARNING, "%s", error.c_str());
    if (ret == SUCCEED && output != nullptr) *output = std::move(collected);
    return ret;
}
