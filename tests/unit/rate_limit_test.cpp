/*
 * Replays timed events through util::RateLimit and checks which ones it admits. It then checks
 * that take_refused returns the refusals counted so far and resets the count. Each case builds its
 * own limiter, so nothing carries between cases.
 */
#include "base/rate_limit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::chrono_literals;

TEST(RateLimit, LetsABurstThroughThenKeepsThePaceAndCountsTheRest)
{
    using Clock = util::RateLimit::Clock;
    auto const t0 = Clock::time_point {} + 1h;
    struct Case {
        char const* name;
        double per_second;
        double burst;
        std::vector<Clock::duration> at; // offsets of the events from t0
        std::string admitted;            // one letter per event: y passed, n refused
        std::uint64_t refused;
    };
    // At 50 per second a slot returns every 20 ms, so with a burst of 1, events 10 ms apart find
    // it refilled only every other time. After a 10 s pause at 10 per second the refill is capped
    // at the burst of 2, so the third event at 10 s is refused.
    Case const cases[] = {
        { "a burst at once, then refusals", 50, 3, { 0ms, 0ms, 0ms, 0ms, 0ms }, "yyynn", 2 },
        { "real time pace passes for ever", 50, 1, { 0ms, 20ms, 40ms, 60ms, 80ms, 100ms }, "yyyyyy", 0 },
        { "twice real time loses every other one", 50, 1, { 0ms, 10ms, 20ms, 30ms, 40ms, 50ms }, "ynynyn", 3 },
        { "a pause refills no more than the burst", 10, 2, { 0ms, 0ms, 10s, 10s, 10s }, "yyyyn", 1 },
        { "time going backwards adds nothing", 10, 1, { 1s, 0ms, 0ms }, "ynn", 2 },
    };
    for (auto const& c : cases) {
        util::RateLimit limit(c.per_second, c.burst);
        std::string got;
        for (auto offset : c.at)
            got += limit.admit(t0 + offset) ? 'y' : 'n';
        EXPECT_EQ(got, c.admitted) << c.name;
        EXPECT_EQ(limit.take_refused(), c.refused) << c.name;
        EXPECT_EQ(limit.take_refused(), 0u) << c.name << ": the count starts again";
    }
}
