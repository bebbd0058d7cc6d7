// The circuit breaker that keeps the app from hammering a failing outside service: from the third failure
// since the last success it refuses for 30 s, and any success closes it again. The shared state holds two,
// one for the model relay and one for the speech connection, each behind its own mutex; the breaker itself
// is a plain value with no lock and no thread of its own. The clock is injectable so tests need not wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace circuit {

using Clock = std::chrono::steady_clock;

class CircuitBreaker {
public:
    using Now = std::function<Clock::time_point()>;

    // How long the breaker refuses after a failure that opens it, and how many failures open it.
    static constexpr std::chrono::seconds open_window { 30 };
    static constexpr std::uint32_t open_threshold = 3;

    CircuitBreaker() = default;
    explicit CircuitBreaker(Now now)
        : m_now(std::move(now))
    {
    }

    // Records one failure; true when the breaker is open after it. Each failure at or beyond the threshold
    // arms the window afresh from its own moment.
    bool failure();
    // The test a caller makes before using the guarded service. A window that has run out is cleared here,
    // while the failure count stays, so the next failure opens the breaker again at once.
    bool is_open(Clock::time_point now);
    bool is_open() { return is_open(m_now()); }
    // Records a success: closed, count zero.
    void reset();

    // While set and still in the future, the breaker refuses.
    std::optional<Clock::time_point> open_until;
    // Failures since the last success; saturates instead of wrapping.
    std::uint32_t failures { 0 };

private:
    Now m_now { [] { return Clock::now(); } };
};

}
