/*
 * Implements the session clock on real time: steady time, wall milliseconds, and a sleep through
 * the runtime.
 */
#include "core/timings.hpp"

#include "base/util.hpp"

namespace session {

std::chrono::steady_clock::time_point Clock::now() const { return std::chrono::steady_clock::now(); }
std::uint64_t Clock::wall_ms() const { return util::now_ms(); }
runtime::Task<void> Clock::sleep(std::chrono::steady_clock::duration d) const { co_await runtime::sleep(d); }

}
