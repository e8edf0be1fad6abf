// The server's list of active checks as a peer may send it: any text through
// parse_list_of_checks, twice on the same context as two refreshes would.
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "kelvor_agent/active/active_exchange.h"
#include "kvrlog/log.h"

namespace {

struct snapshot {
    std::vector<std::string> active;  // key_orig, key and interval of each active record
    size_t regexps = 0;
};

snapshot take(const active_context& ctx, const std::string& text) {
    snapshot s;
    std::set<std::string> identities;
    for (const active_metric& m : ctx.list.metrics) {
        FUZZ_CHECK(identities.insert(m.key_orig).second, "two records for [%s] from [%s]", m.key_orig.c_str(),
                   text.c_str());
        FUZZ_CHECK(m.state == 0 || m.state == 1, "state %d", m.state);
        if (m.state != 0) continue;
        FUZZ_CHECK(!m.key.empty() && !m.key_orig.empty(), "an active record without a key from [%s]", text.c_str());
        FUZZ_CHECK(m.refresh >= 1, "interval %d of [%s] from [%s]", m.refresh, m.key_orig.c_str(), text.c_str());
        s.active.push_back(m.key_orig + '\n' + m.key + '\n' + std::to_string(m.refresh));
    }
    for (const global_regexp& r : ctx.regexps) FUZZ_CHECK(!r.expression.empty(), "an empty expression");
    s.regexps = ctx.regexps.size();
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log_open(LOG_TYPE_CONSOLE, LOG_LEVEL_EMPTY, nullptr, 0, nullptr);  // warnings about bad answers would flood the run
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    active_context ctx;
    ctx.host = "127.0.0.1";
    ctx.port = 10051;

    const int first_rc = parse_list_of_checks(ctx, text.c_str());
    FUZZ_CHECK(first_rc == 0 || first_rc == -1, "result %d", first_rc);
    const snapshot first = take(ctx, text);

    // The same answer again changes nothing.
    const int second_rc = parse_list_of_checks(ctx, text.c_str());
    const snapshot second = take(ctx, text);
    FUZZ_CHECK(second_rc == first_rc && second.active == first.active && second.regexps == first.regexps,
               "a second reading of [%s] differs", text.c_str());
    return 0;
}
