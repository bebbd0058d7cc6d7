/*
 * Failures count up, saturating, and each one from the threshold on arms open_until afresh;
 * is_open clears a lapsed window when asked.
 */
#include "base/circuit.hpp"

#include <limits>

namespace circuit {

bool CircuitBreaker::failure()
{
    if (failures < std::numeric_limits<std::uint32_t>::max())
        ++failures;
    if (failures < open_threshold)
        return false;
    open_until = m_now() + open_window;
    return true;
}

bool CircuitBreaker::is_open(Clock::time_point now)
{
    if (!open_until)
        return false;
    if (now < *open_until)
        return true;
    // Only the window goes; the count stays, so one more failure reopens.
    open_until.reset();
    return false;
}

void CircuitBreaker::reset()
{
    failures = 0;
    open_until.reset();
}

}
