// What a component's time limits are measured on. This base class is real time; a test hands a
// component a clock it moves by hand, so that a limit is crossed exactly when the test says and never
// because the machine was slow.
#pragma once

#include "base/runtime.hpp"

#include <chrono>
#include <memory>

namespace runtime {

class Clock {
public:
    virtual ~Clock() = default;
    // Ends once `d` has passed on this clock; cancellable like runtime::sleep.
    virtual Task<void> sleep(std::chrono::steady_clock::duration d) const;
};

// The given clock, or real time when there is none.
Clock const& clock_or_real(std::shared_ptr<Clock const> const& clock);

}
