#include "platform/ax.hpp"

#include "platform/platform.hpp"

#include <atomic>

namespace ax {

namespace {

// The newest answer of the process-wide accessibility service: the desktop trusts the process as a
// whole, and a stop's report reads it without asking a bus that may not answer.
std::atomic<bool> LAST_TRUST { false };

}

bool trusted()
{
    auto accessibility = platform::services().accessibility;
    bool const ok = accessibility && accessibility->trusted();
    LAST_TRUST.store(ok);
    return ok;
}

bool last_trust() { return LAST_TRUST.load(); }

CaretSnapshot timeout_snapshot(std::string reason)
{
    CaretSnapshot s;
    s.reason = std::move(reason);
    s.trusted = trusted();
    return s;
}

}
