#include "kelvor_agent/selfmon.h"

const char* process_type_name(unsigned char process_type) {
    switch (process_type) {
        case KVR_PROCESS_TYPE_COLLECTOR: return "collector";
        case KVR_PROCESS_TYPE_LISTENER: return "listener";
        case KVR_PROCESS_TYPE_ACTIVE_CHECKS: return "active checks";
        default: return "unknown";
    }
}
