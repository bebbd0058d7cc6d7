/*
 * Tests TapWatchdog against a clock the test moves by hand, so five seconds of silence take no
 * real time. The tests check the exact 5 s boundary, that each note restarts the silence and
 * returns a running count, and that left() reaches zero at the same instant expire() first returns
 * true. They also check that each start, silence, return and stop runs its message once.
 */
#include "watchdog.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// function() captures `this`, so the fake clock must outlive any watchdog built from it. Every
// watchdog call reads `now` as it is at that moment.
struct FakeClock {
    Clock::time_point now = Clock::time_point(100s);
    helper::TapWatchdog::Clock function()
    {
        return [this] { return now; };
    }
};

// The hour before start shows that an unarmed watchdog ignores elapsed time. After one true expire
// the watch is silent, so it stays false until a buffer.
TEST(TapWatchdog, FiresAtFiveSecondsOfSilenceAndNotBefore)
{
    FakeClock clock;
    helper::TapWatchdog watchdog(clock.function());
    EXPECT_FALSE(watchdog.expire()) << "an unarmed watchdog never fires";
    clock.now += 1h;
    EXPECT_FALSE(watchdog.expire());

    watchdog.start();
    clock.now += 4999ms;
    EXPECT_FALSE(watchdog.expire());
    clock.now += 1ms;
    EXPECT_TRUE(watchdog.expire()) << "exactly 5.0 s of silence counts";
    clock.now += 1h;
    EXPECT_FALSE(watchdog.expire()) << "a silence is reported once";
}

// The notes at 4 s and 8 s each move `last`, so the silence only reaches 5 s at 13 s. The note
// after the expiry also rearms the watch, which is why it can expire again 5 s later.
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
    EXPECT_FALSE(watchdog.expire());
    clock.now += 1ms;
    EXPECT_TRUE(watchdog.expire());
    EXPECT_EQ(watchdog.note(), 3u);
    clock.now += 4999ms;
    EXPECT_FALSE(watchdog.expire()) << "the buffer after a silence watches again";
    clock.now += 1ms;
    EXPECT_TRUE(watchdog.expire());
}

// The main thread sleeps for `left()` and then asks `expire()`: the two agree at every point, so the
// sleep ends exactly when the silence reaches its limit, and a buffer meanwhile moves that moment on.
// Once the silence is reported there is nothing to wait for until the next buffer.
TEST(TapWatchdog, TimeLeftRunsOutExactlyWhenItExpires)
{
    FakeClock clock;
    helper::TapWatchdog watchdog(clock.function());
    EXPECT_EQ(watchdog.left(), std::nullopt) << "an unarmed watchdog has nothing to wait for";

    // Example: armed leaves 5000 ms; 1.5 s later 3500 ms remain; a buffer at 2.5 s resets to 5000
    // ms; 4999 ms on, 1 ms remains; 1 ms more gives 0 and expire is true.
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
    };
    watchdog.start();
    for (const auto& s : steps) {
        SCOPED_TRACE(s.step);
        clock.now += s.advance;
        if (s.note)
            watchdog.note();
        ASSERT_TRUE(watchdog.left().has_value());
        EXPECT_EQ(*watchdog.left(), std::chrono::steady_clock::duration(s.left));
        EXPECT_EQ(watchdog.expire(), s.left == 0ms);
    }
    // The last step's expire made the watch silent, so there is no wait; a buffer an hour later
    // rearms it with the full limit.
    EXPECT_EQ(watchdog.left(), std::nullopt) << "silent: nothing to wait for";
    clock.now += 1h;
    watchdog.note();
    EXPECT_EQ(watchdog.left(), std::chrono::steady_clock::duration(5000ms)) << "back: watched again";
}

// What is said about the microphone: taken, silent once, back with its next buffer, gone unless its
// silence was said already.
TEST(TapWatchdog, SaysEachChangeOnce)
{
    FakeClock clock;
    helper::TapWatchdog watchdog(clock.function());
    std::vector<std::string> said;
    // Each Say only records its name. The vector is cleared before each step, so a check sees only
    // what that step ran.
    auto say = [&said](const char* what) { return [&said, what] { said.emplace_back(what); }; };
    enum class Do { Note, Start, Stop, Expire };
    // Stopping while silent says nothing, because "silent" was already said. A buffer after stop
    // finds the watch off and says nothing either.
    const struct {
        const char* step;
        std::chrono::milliseconds advance;
        Do action;
        const char* says; // empty: nothing
    } steps[] = {
        { "a buffer while nothing is watched", 0ms, Do::Note, "" },
        { "nothing watched never falls silent", 3600s, Do::Expire, "" },
        { "taken", 0ms, Do::Start, "taken" },
        { "4.999 s without a buffer", 4999ms, Do::Expire, "" },
        { "5 s without a buffer", 1ms, Do::Expire, "silent" },
        { "still silent", 10s, Do::Expire, "" },
        { "its next buffer", 0ms, Do::Note, "back" },
        { "the buffer after it", 100ms, Do::Note, "" },
        { "silent again", 5s, Do::Expire, "silent" },
        { "gone while silent", 0ms, Do::Stop, "" },
        { "a buffer after it went", 0ms, Do::Note, "" },
        { "taken again", 0ms, Do::Start, "taken" },
        { "gone", 1s, Do::Stop, "gone" },
        { "gone, nothing to watch", 3600s, Do::Expire, "" },
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.step);
        clock.now += s.advance;
        said.clear();
        switch (s.action) {
        case Do::Note:
            watchdog.note(say("back"));
            break;
        case Do::Start:
            watchdog.start(say("taken"));
            break;
        case Do::Stop:
            watchdog.stop(say("gone"));
            break;
        case Do::Expire:
            EXPECT_EQ(watchdog.expire(say("silent")), std::string(s.says) == "silent");
            break;
        }
        EXPECT_EQ(said, std::string(s.says).empty() ? std::vector<std::string> {} : std::vector<std::string> { s.says });
    }
}

}
