#include "base/clock.hpp"

namespace runtime {

Task<void> Clock::sleep(std::chrono::steady_clock::duration d) const { return runtime::sleep(d); }

Clock const& clock_or_real(std::shared_ptr<Clock const> const& clock)
{
    static Clock const real {};
    return clock ? *clock : real;
}

}
