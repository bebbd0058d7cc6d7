/*
 * The real clock: each call forwards to the steady clock, util::now_ms or runtime::sleep.
 */
#include "base/clock.hpp"

#include "base/util.hpp"

namespace runtime {

std::chrono::steady_clock::time_point Clock::now() const { return std::chrono::steady_clock::now(); }
std::uint64_t Clock::wall_ms() const { return util::now_ms(); }
Task<void> Clock::sleep(std::chrono::steady_clock::duration d) const { return runtime::sleep(d); }

}
