// The eventlog[] branch of an active checks pass.
#pragma once

#include <memory>

#include "kelvor_agent/active/active_exchange.h"
#include "kelvor_agent/eventlog/eventlog.h"

// Where the branch reads from: the system's readers, or a scripted log in tests.
struct eventlog_readers {
    bool classic = false;
    std::unique_ptr<classic_eventlog_source> (*make_classic)() = make_classic_eventlog_source;
    std::unique_ptr<eventlog6_source> (*make_eventlog6)() = make_eventlog6_source;
};
eventlog_readers system_eventlog_readers();

// Evaluates one due eventlog[...] item. False when a value was refused and the
// pass must end now; the item keeps its position and its nextcheck.
bool process_eventlog_check(active_context& ctx, active_metric& metric, const eventlog_readers& readers);
