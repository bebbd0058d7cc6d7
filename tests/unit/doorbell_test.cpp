#include "audio_queue.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;
using audio_queue::Doorbell;
using Clock = std::chrono::steady_clock;

namespace {

// How long one wait on the bell took.
Clock::duration timed_wait(Doorbell& bell, Clock::duration limit)
{
    auto before = Clock::now();
    runtime::block_on(bell.wait_until(before + limit));
    return Clock::now() - before;
}

}

TEST(Doorbell, ARingBeforeTheWaitIsKeptOnceAndARingDuringItWakesTheWaiter)
{
    Doorbell bell;
    bell.ring();
    bell.ring();
    EXPECT_LT(timed_wait(bell, 5s), 1s);
    // Both rings were one wake-up, taken by the wait above.
    EXPECT_GE(timed_wait(bell, 100ms), 100ms);

    std::thread ringer([&] {
        std::this_thread::sleep_for(50ms);
        bell.ring();
    });
    EXPECT_LT(timed_wait(bell, 10s), 5s);
    ringer.join();
}

TEST(Doorbell, EachWaitEndsAtItsOwnDeadlineWhateverTheTimerWasSetToBefore)
{
    Doorbell bell;
    // A far deadline that a ring cuts short leaves the timer set far ahead; a nearer one must still hold.
    std::thread ringer([&] {
        std::this_thread::sleep_for(50ms);
        bell.ring();
    });
    EXPECT_LT(timed_wait(bell, 30s), 10s);
    ringer.join();
    auto near = timed_wait(bell, 150ms);
    EXPECT_GE(near, 150ms);
    EXPECT_LT(near, 5s);

    // A ring cuts short a wait whose deadline is near; the timer, still set for that deadline, fires
    // during the next, longer wait, which must go on to its own deadline.
    std::thread early_ringer([&] {
        std::this_thread::sleep_for(20ms);
        bell.ring();
    });
    EXPECT_LT(timed_wait(bell, 1s), 1s);
    early_ringer.join();
    EXPECT_GE(timed_wait(bell, 2s), 2s);
}

TEST(Doorbell, AbortingTheWaitingTaskEndsItsWait)
{
    Doorbell bell;
    auto task = runtime::spawn(bell.wait_until(Clock::now() + 60s));
    std::this_thread::sleep_for(50ms);
    task.abort();
    ASSERT_TRUE(task.wait_for(10s));
    ASSERT_TRUE(task.fault());
    try {
        std::rethrow_exception(task.fault());
    } catch (boost::system::system_error const& e) {
        EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
    }
    // The bell still works for the next waiter.
    bell.ring();
    EXPECT_LT(timed_wait(bell, 5s), 1s);
}
