// The log and logrt items of the active checks: their parameters, the per-check
// budgets, the failure count and the not-supported value.
#pragma once

#include "kelvor_agent/active/active_exchange.h"

// One check of a due log (is_logrt 0) or logrt (1) item.
void process_log_check(active_context& ctx, active_metric& metric, int is_logrt, int max_lines_per_second,
                       const std::string& hostname);

// maxlines from the item's fourth parameter: empty gives the default, otherwise a
// decimal 1 to 1000. 0, or -1 when the text is not such a number.
int parse_maxlines(const char* text, int default_value, int* maxlines);
