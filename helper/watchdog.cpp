/*
 * Implements TapWatchdog as three states (off, on, silent) guarded by one mutex, with `last` the
 * time of the latest buffer or start. Every Say runs while that lock is held.
 */
#include "watchdog.hpp"

#include <algorithm>
#include <utility>

namespace helper {

namespace {

void run(const TapWatchdog::Say& say)
{
    if (say)
        say();
}

}

TapWatchdog::TapWatchdog(Clock clock)
    : clock(std::move(clock))
{
}

std::uint64_t TapWatchdog::note(const Say& back)
{
    std::lock_guard guard(lock);
    last = clock();
    // Only a silent watch is rearmed here; an off watch stays off, so a buffer before start arms
    // nothing.
    if (watch == Watch::Silent) {
        watch = Watch::On;
        run(back);
    }
    return ++count;
}

void TapWatchdog::start(const Say& taken)
{
    std::lock_guard guard(lock);
    watch = Watch::On;
    last = clock();
    run(taken);
}

void TapWatchdog::stop(const Say& gone)
{
    std::lock_guard guard(lock);
    if (std::exchange(watch, Watch::Off) != Watch::Silent)
        run(gone);
}

bool TapWatchdog::expire(const Say& silent)
{
    std::lock_guard guard(lock);
    if (watch != Watch::On || clock() - last < silence_limit)
        return false;
    watch = Watch::Silent;
    run(silent);
    return true;
}

std::optional<std::chrono::steady_clock::duration> TapWatchdog::left()
{
    std::lock_guard guard(lock);
    if (watch != Watch::On)
        return std::nullopt;
    // Rounding the double-second limit up to clock ticks keeps left() from reaching zero before
    // expire() would return true.
    const auto limit = std::chrono::ceil<std::chrono::steady_clock::duration>(silence_limit);
    return std::max(std::chrono::steady_clock::duration::zero(), last + limit - clock());
}

}
