#include "watchdog.hpp"

#include <algorithm>

namespace helper {

TapWatchdog::TapWatchdog(Clock clock)
    : clock(std::move(clock))
{
}

std::uint64_t TapWatchdog::note()
{
    std::lock_guard guard(lock);
    last = clock();
    return ++count;
}

void TapWatchdog::start()
{
    std::lock_guard guard(lock);
    last = clock();
}

bool TapWatchdog::expired()
{
    std::optional<std::chrono::steady_clock::time_point> seen;
    {
        std::lock_guard guard(lock);
        seen = last;
    }
    return seen && clock() - *seen >= silence_limit;
}

std::optional<std::chrono::steady_clock::duration> TapWatchdog::left()
{
    std::optional<std::chrono::steady_clock::time_point> seen;
    {
        std::lock_guard guard(lock);
        seen = last;
    }
    if (!seen)
        return std::nullopt;
    const auto limit = std::chrono::ceil<std::chrono::steady_clock::duration>(silence_limit);
    return std::max(std::chrono::steady_clock::duration::zero(), *seen + limit - clock());
}

}
