#include "watchdog.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct FakeClock {
    Clock::time_point now = Clock::time_point(100s);
    helper::TapWatchdog::Clock function()
    {
        return [this] { return now; };
    }
};

TEST(TapWatchdog, FiresAtFiveSecondsOfSilenceAndNotBefore)
{
    FakeClock clock;
    helper::TapWatchdog watchdog(clock.function());
    EXPECT_FALSE(watchdog.expired()) << "an unarmed watchdog never fires";
    clock.now += 1h;
    EXPECT_FALSE(watchdog.expired());

    watchdog.start();
    clock.now += 4999ms;
    EXPECT_FALSE(watchdog.expired());
    clock.now += 1ms;
    EXPECT_TRUE(watchdog.expired()) << "exactly 5.0 s of silence counts";
}

TEST(TapWatchdog, EachBufferRestartsTheSilenceAndIsCounted)
{
    FakeClock clock;
    helper::TapWatchdog watchdog(clock.function());
    watchdog.start();
    clock.now += 4s;
    EXPECT_EQ(watchdog.note(), 1u);
    clock.now += 4s;
    EXPECT_EQ(watchdog.note(), 2u);
    clock.now += 4999ms;
    EXPECT_FALSE(watchdog.expired());
    clock.now += 1ms;
    EXPECT_TRUE(watchdog.expired());
    EXPECT_EQ(watchdog.note(), 3u);
    EXPECT_FALSE(watchdog.expired());
}

// The main thread sleeps for `left()` and then asks `expired()`: the two agree at every point, so the
// sleep ends exactly when the silence reaches its limit, and a buffer meanwhile moves that moment on.
TEST(TapWatchdog, TimeLeftRunsOutExactlyWhenItExpires)
{
    FakeClock clock;
    helper::TapWatchdog watchdog(clock.function());
    EXPECT_EQ(watchdog.left(), std::nullopt) << "an unarmed watchdog has nothing to wait for";

    const struct {
        const char* step;
        std::chrono::milliseconds advance;
        bool note;
        std::chrono::milliseconds left;
    } steps[] = {
        { "armed", 0ms, false, 5000ms },
        { "1.5 s of silence", 1500ms, false, 3500ms },
        { "a buffer starts the silence again", 1000ms, true, 5000ms },
        { "just before the limit", 4999ms, false, 1ms },
        { "at the limit", 1ms, false, 0ms },
        { "past it", 2000ms, false, 0ms },
    };
    watchdog.start();
    for (const auto& s : steps) {
        SCOPED_TRACE(s.step);
        clock.now += s.advance;
        if (s.note)
            watchdog.note();
        ASSERT_TRUE(watchdog.left().has_value());
        EXPECT_EQ(*watchdog.left(), std::chrono::steady_clock::duration(s.left));
        EXPECT_EQ(watchdog.expired(), s.left == 0ms);
    }
}

}
