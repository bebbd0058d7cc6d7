/*
 * Scripted checks of a failure-counting breaker. Three failures in a row open it until 30 s after
 * the latest failure. A success clears both the count and the deadline. A query at or past the
 * deadline closes it again. A hand-driven clock feeds the breaker's time source, so each step sees
 * exactly the time the script set.
 */
#include "base/circuit.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using circuit::CircuitBreaker;
using circuit::Clock;

namespace {

// A clock the test moves by hand.
struct FakeClock {
    Clock::time_point now { Clock::time_point {} + 1000h };
    CircuitBreaker::Now fn()
    {
        // The lambda captures this, so the FakeClock must outlive the breaker and must stay where
        // it is. The breaker then sees every later change to now.
        return [this] { return now; };
    }
};

// One scripted step: 'f' failure (expecting `open_after`), 's' success, 't' advance the clock by `advance`,
// 'q' query is_open (expecting `open_after`).
struct Step {
    char op;
    bool open_after;
    // Read only by 't' steps; the other ops leave it at zero.
    Clock::duration advance { 0 };
};

struct Script {
    std::string name;
    std::vector<Step> steps;
};

}

TEST(CircuitBreaker, FollowsTheOpenCloseRules)
{
    // In the window script, the failure at 10 s moves the deadline to 40 s: at 39 s the breaker
    // still refuses, and at 40 s it closes. The deadline script shows that closing by query keeps
    // the count, since one more failure reopens it.
    std::vector<Script> const scripts = {
        { "third failure opens", { { 'f', false }, { 'f', false }, { 'q', false }, { 'f', true }, { 'q', true } } },
        { "a success restarts the count",
            { { 'f', false }, { 'f', false }, { 's', false }, { 'f', false }, { 'f', false }, { 'q', false } } },
        { "the window is 30 s from the latest failure",
            { { 'f', false }, { 'f', false }, { 'f', true }, { 't', false, 10s }, { 'f', true }, { 't', false, 29s },
                { 'q', true }, { 't', false, 1s }, { 'q', false } } },
        { "a query exactly at the deadline closes it and one failure reopens it",
            { { 'f', false }, { 'f', false }, { 'f', true }, { 't', false, 30s }, { 'q', false }, { 'q', false },
                { 'f', true }, { 'q', true } } },
        { "just before the deadline it still refuses",
            { { 'f', false }, { 'f', false }, { 'f', true }, { 't', false, 30s - 1ns }, { 'q', true } } },
        { "a success while open closes at once",
            { { 'f', false }, { 'f', false }, { 'f', true }, { 's', false }, { 'q', false }, { 'f', false } } },
    };

    for (auto const& script : scripts) {
        SCOPED_TRACE(script.name);
        FakeClock clock;
        // A fresh clock and breaker per script, so no count or deadline leaks between scripts.
        CircuitBreaker breaker(clock.fn());
        for (std::size_t i = 0; i < script.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            auto const& step = script.steps[i];
            switch (step.op) {
            case 'f':
                EXPECT_EQ(breaker.failure(), step.open_after);
                break;
            case 's':
                // A success is checked straight on the public fields: the count back to zero and
                // the deadline cleared.
                breaker.reset();
                EXPECT_EQ(breaker.failures, 0u);
                EXPECT_FALSE(breaker.open_until);
                break;
            case 't':
                clock.now += step.advance;
                break;
            case 'q':
                // is_open takes the time as an argument, so queries use the fake clock's current
                // value.
                EXPECT_EQ(breaker.is_open(clock.now), step.open_after);
                break;
            }
        }
    }
}

// The first two failures leave no deadline. The third, made 5 s after the start, sets it to start
// + 35 s, that is 30 s after that failure.
TEST(CircuitBreaker, OpeningSetsTheDeadlineThirtySecondsAheadAndFirstFailuresLeaveItUnset)
{
    FakeClock clock;
    CircuitBreaker breaker(clock.fn());
    breaker.failure();
    breaker.failure();
    EXPECT_FALSE(breaker.open_until);
    clock.now += 5s;
    breaker.failure();
    ASSERT_TRUE(breaker.open_until);
    EXPECT_EQ(*breaker.open_until, clock.now + 30s);
}

TEST(CircuitBreaker, TheCountSaturatesInsteadOfWrapping)
{
    FakeClock clock;
    CircuitBreaker breaker(clock.fn());
    // Starting one below the maximum, the first failure reaches the maximum and the second stays
    // there instead of wrapping to 0. The breaker stays open.
    breaker.failures = std::numeric_limits<std::uint32_t>::max() - 1;
    EXPECT_TRUE(breaker.failure());
    EXPECT_TRUE(breaker.failure());
    EXPECT_EQ(breaker.failures, std::numeric_limits<std::uint32_t>::max());
    EXPECT_TRUE(breaker.is_open(clock.now));
}
