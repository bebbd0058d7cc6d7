#include "base/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <pthread.h>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <stdexcept>

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(Runtime, BlockOnReturnsTheValueAndRethrowsTheFault)
{
    EXPECT_EQ(runtime::block_on([]() -> runtime::Task<int> { co_return 42; }()), 42);
    EXPECT_THROW(runtime::block_on([]() -> runtime::Task<int> {
        throw std::runtime_error("boom");
        co_return 0;
    }()),
        std::runtime_error);
}

TEST(Runtime, SpawnBlockingRunsOffTheRuntimeThreadsAndCarriesExceptions)
{
    auto value = runtime::block_on([]() -> runtime::Task<bool> {
        co_return co_await runtime::spawn_blocking([] { return !runtime::on_runtime_thread(); });
    }());
    EXPECT_TRUE(value);

    EXPECT_THROW(runtime::block_on([]() -> runtime::Task<void> {
        co_await runtime::spawn_blocking([] { throw std::logic_error("job failed"); });
    }()),
        std::logic_error);
}

namespace {

// The thread of each step of a task: after a sleep, a job on the blocking pool and a task on the shared
// runtime; then it waits until aborted.
runtime::Task<void> note_threads(std::promise<std::vector<std::thread::id>>* seen, std::atomic<bool>* named)
{
    std::vector<std::thread::id> ids { std::this_thread::get_id() };
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    *named = std::string_view(name) == "audio" && runtime::on_runtime_thread();
    co_await runtime::sleep(1ms);
    ids.push_back(std::this_thread::get_id());
    co_await runtime::spawn_blocking([] {});
    ids.push_back(std::this_thread::get_id());
    co_await runtime::spawn([]() -> runtime::Task<void> { co_await runtime::sleep(1ms); }).join();
    ids.push_back(std::this_thread::get_id());
    seen->set_value(ids);
    co_await runtime::sleep(1h);
}

}

// The audio path's context: every step of a task on it runs on its one thread, named so a per-thread
// account tells it apart, whatever the task awaits on the shared runtime or the blocking pool; it is
// aborted and joined like any other task.
TEST(Runtime, ATaskOnTheAudioContextResumesOnItsOneThread)
{
    std::promise<std::vector<std::thread::id>> seen;
    std::atomic<bool> named { false };
    auto handle = runtime::spawn_on(runtime::audio_context(), note_threads(&seen, &named));
    auto future = seen.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    auto const ids = future.get();
    EXPECT_TRUE(named) << "a runtime thread named audio";
    for (auto const& id : ids)
        EXPECT_EQ(id, ids.front()) << "every step on the same thread";
    handle.abort();
    ASSERT_TRUE(handle.wait_for(5s));
    EXPECT_TRUE(handle.fault()) << "operation_aborted escaped the sleep";
}

TEST(Runtime, AbortEndsAWaitingTaskAndJoinWakesEveryWaiter)
{
    std::atomic<bool> reached_end { false };
    auto handle = runtime::spawn([&]() -> runtime::Task<void> {
        co_await runtime::sleep(1h);
        reached_end = true;
    });
    auto joiner = runtime::spawn([handle]() -> runtime::Task<void> { co_await handle.join(); });
    EXPECT_FALSE(handle.wait_for(50ms));
    handle.abort();
    ASSERT_TRUE(handle.wait_for(5s));
    ASSERT_TRUE(joiner.wait_for(5s));
    EXPECT_FALSE(reached_end);
    EXPECT_TRUE(handle.fault()); // operation_aborted escaped the sleep
    EXPECT_FALSE(joiner.fault());
}

TEST(Runtime, ATaskSetStopsEveryTaskAndThoseAddedAfterAndWaitsForThem)
{
    auto forever = []() -> runtime::Task<void> { co_await runtime::sleep(1h); };
    runtime::TaskSet set;
    std::vector<runtime::TaskHandle> tasks;
    for (int i = 0; i < 40; ++i) {
        tasks.push_back(runtime::spawn(forever()));
        set.add(tasks.back());
    }
    EXPECT_EQ(set.running(), 40u);
    ASSERT_TRUE(set.stop(10s));
    for (auto const& t : tasks)
        EXPECT_TRUE(t.is_finished()) << "stop() returned before a task had ended";
    EXPECT_EQ(set.running(), 0u);
    auto late = runtime::spawn(forever());
    set.add(late);
    EXPECT_TRUE(late.wait_for(10s)) << "a task added after the stop is cancelled at once";
}

TEST(Runtime, ACancelledJoinAllEndsItsTasksBeforeItEnds)
{
    // Children started by a task, as the import's gates and the debrief's scorers are: cancelling the
    // parent must not leave them running.
    std::vector<runtime::TaskHandle> children;
    for (int i = 0; i < 3; ++i)
        children.push_back(runtime::spawn([]() -> runtime::Task<void> { co_await runtime::sleep(1h); }));
    auto parent = runtime::spawn(runtime::join_all(children));
    EXPECT_FALSE(parent.wait_for(50ms));
    parent.abort();
    ASSERT_TRUE(parent.wait_for(10s));
    for (auto const& c : children)
        EXPECT_TRUE(c.is_finished()) << "the parent ended before its child";
}

TEST(Runtime, JoinAfterTheTaskEndedReturnsAtOnce)
{
    auto handle = runtime::spawn([]() -> runtime::Task<void> { co_return; });
    ASSERT_TRUE(handle.wait_for(5s));
    runtime::block_on([handle]() -> runtime::Task<void> { co_await handle.join(); }());
    EXPECT_TRUE(handle.is_finished());
}

TEST(Runtime, WithTimeoutTellsWhichCameFirst)
{
    auto fast = runtime::block_on([]() -> runtime::Task<std::optional<int>> {
        co_return co_await runtime::with_timeout([]() -> runtime::Task<int> { co_return 7; }(), 5s);
    }());
    EXPECT_EQ(fast, 7);

    auto slow = runtime::block_on([]() -> runtime::Task<bool> {
        co_return co_await runtime::with_timeout(runtime::sleep(1h), 20ms);
    }());
    EXPECT_FALSE(slow);
}

TEST(Runtime, NextTickKeepsThePaceAndSkipsMissedTicks)
{
    using Clock = std::chrono::steady_clock;
    Clock::time_point const t0 {};
    // On time or a little late: the next deadline keeps the period from the last one.
    EXPECT_EQ(runtime::next_tick(t0, t0, 20ms), t0 + 20ms);
    EXPECT_EQ(runtime::next_tick(t0, t0 + runtime::k_late_tick, 20ms), t0 + 20ms);
    // Later than that: the ticks move back rather than firing in a burst.
    EXPECT_EQ(runtime::next_tick(t0, t0 + 100ms, 20ms), t0 + 120ms);
}

TEST(Runtime, AThreadThatCannotStartStopsAndJoinsTheOthersAndSaysWhy)
{
    // The third thread cannot be made, as under a process thread limit. The two already running must
    // not keep the start waiting on them.
    auto attempt = std::async(std::launch::async, [] {
        boost::asio::io_context io;
        auto guard = boost::asio::make_work_guard(io);
        int made = 0;
        runtime::detail::ThreadMaker limited = [&made](std::function<void()> body) {
            if (++made > 2)
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            return std::thread(std::move(body));
        };
        try {
            runtime::detail::start_threads(io, 4, nullptr, limited);
        } catch (std::system_error const& e) {
            return std::string(e.what());
        }
        return std::string("started");
    });
    ASSERT_EQ(attempt.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the failed start hangs";
    auto message = attempt.get();
    EXPECT_NE(message.find("cannot start the runtime's threads (2 of 4 started"), std::string::npos) << message;
    EXPECT_NE(message.find("ulimit -u"), std::string::npos) << message;
}
