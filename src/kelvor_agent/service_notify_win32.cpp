#include "kelvor_agent/service_notify.h"

void notify_service_manager(const char*) {}
