// A token bucket: lets up to `burst` events through at once and `per_second` on average after that, and
// counts the ones it refuses. Used to keep outside sources (a helper's log lines, its audio frames) to the
// pace they are meant to have. Not thread-safe: one owner calls it, with the time passed in so that tests
// can drive it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace util {

class RateLimit {
public:
    using Clock = std::chrono::steady_clock;

    RateLimit(double per_second, double burst)
        : m_per_second(per_second)
        , m_burst(burst)
        , m_tokens(burst)
    {
    }

    // True when the event may pass now; false (and counted) when it is over the pace.
    bool admit(Clock::time_point now)
    {
        if (m_last) {
            double seconds = std::chrono::duration<double>(now - *m_last).count();
            if (seconds > 0)
                m_tokens = std::min(m_burst, m_tokens + seconds * m_per_second);
        }
        m_last = now;
        if (m_tokens >= 1.0) {
            m_tokens -= 1.0;
            return true;
        }
        ++m_refused;
        return false;
    }

    // Refused since the last call (or since the start), and the count starts again.
    std::uint64_t take_refused() { return std::exchange(m_refused, 0); }

private:
    double m_per_second;
    double m_burst;
    double m_tokens;
    std::optional<Clock::time_point> m_last;
    std::uint64_t m_refused { 0 };
};

}
