// What a component measures time on: the monotonic instant, the wall clock and its sleeps. This base
// class is real time; a test hands a component a clock it moves by hand, so that a limit is crossed
// exactly when the test says and never because the machine was slow.
#pragma once

#include "base/runtime.hpp"

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>

namespace runtime {

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point now() const;
    // Milliseconds since the epoch.
    virtual std::uint64_t wall_ms() const;
    // Ends once `d` has passed on this clock; cancellable like runtime::sleep.
    virtual Task<void> sleep(std::chrono::steady_clock::duration d) const;
};

// The given clock, or real time when there is none. A clock that adds waits of its own (the answer
// lanes' limits) falls back to its own real form.
template<std::derived_from<Clock> C>
C const& clock_or_real(std::shared_ptr<C const> const& clock)
{
    static C const real {};
    return clock ? *clock : real;
}

}
