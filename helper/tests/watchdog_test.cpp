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

}
