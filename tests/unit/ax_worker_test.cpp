// The accessibility worker: one thread, at most two waiting requests, a bounded wait per caller, a
// panic turned into a snapshot, a failed start, and the failure snapshot's serialized form.
#include "ax/caret.hpp"
#include "ax/worker.hpp"
#include "platform/fake.hpp"
#include "platform/platform.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A lookup that holds the worker until the test opens the gate, counting the lookups it started.
struct Gate {
    // The mutex guards open and started, and the one condition variable serves both directions:
    // lookups announcing that they began, and the test opening the gate.
    std::mutex mutex;
    std::condition_variable cv;
    bool open { false };
    int started { 0 };

    // Counts and notifies before blocking, so wait_started can see that a lookup has begun; every
    // lookup then blocks until release and returns an ok snapshot with x set to 1, ignoring its
    // flag.
    ax::CaretSnapshot lookup(bool)
    {
        std::unique_lock lock(mutex);
        ++started;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
        ax::CaretSnapshot s;
        s.ok = true;
        s.x = 1;
        return s;
    }
    void wait_started(int n)
    {
        std::unique_lock lock(mutex);
        // Fails the test if fewer than n lookups start within 5 s; being an ASSERT in a void
        // function, it returns only from this helper, not from the test.
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return started >= n; }));
    }
    void release()
    {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
};

class AxWorker : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Failure snapshots take trusted from this scene, so refused and panic snapshots below are
        // expected to carry trusted true.
        fakes.accessibility->set_scene({ { "trusted", true } });
        platform::install(fakes.services());
    }
    platform::Fakes fakes;
};

TEST_F(AxWorker, AThirdWaitingRequestIsRefusedAtOnce)
{
    Gate gate;
    // The first request occupies the worker thread inside the gate, and the second and third fill
    // the two waiting places, so one more request has nowhere to go.
    ax::Worker worker([&](bool t) { return gate.lookup(t); }, {});
    auto first = std::async(std::launch::async, [&] { return worker.request(false); });
    gate.wait_started(1);
    auto second = std::async(std::launch::async, [&] { return worker.request(false); });
    auto third = std::async(std::launch::async, [&] { return worker.request(true); });
    // Both wait in the queue once neither returns at once; give them a moment to get there.
    auto until = Clock::now() + 2s;
    ax::CaretSnapshot refused;
    // Until both callers are queued, a probe may itself be accepted and wait out its bound; the
    // loop retries until a probe is refused, within 2 s overall.
    for (;;) {
        auto begun = Clock::now();
        refused = worker.request(false);
        if (refused.reason == ax::k_unavailable) {
            // A refusal must come back at once, not after the caller's bounded wait.
            EXPECT_LT(Clock::now() - begun, 100ms);
            break;
        }
        ASSERT_LT(Clock::now(), until) << "the queue never filled";
    }
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.trusted);
    // The first caller's wait ran out while its lookup still sat at the gate, so it gets
    // k_exceeded.
    EXPECT_EQ(first.get().reason, ax::k_exceeded);
    // Opening the gate lets the blocked and queued lookups finish, so the remaining futures
    // complete and the worker can be destroyed.
    gate.release();
    second.get();
    third.get();
}

TEST_F(AxWorker, ASlowLookupTimesOutItsCallerAndTheNextIsServed)
{
    std::atomic<int> calls { 0 };
    ax::Worker worker(
        [&](bool) {
            // Only the first call sleeps, for 500 ms, longer than the caller's wait; later calls
            // answer at once.
            if (calls.fetch_add(1) == 0)
                std::this_thread::sleep_for(500ms);
            ax::CaretSnapshot s;
            s.ok = true;
            s.app = "served";
            return s;
        },
        {});
    auto begun = Clock::now();
    auto late = worker.request(false);
    auto waited = Clock::now() - begun;
    EXPECT_EQ(late.reason, ax::k_exceeded);
    EXPECT_FALSE(late.ok);
    // The 340 to 450 ms window brackets the caller's bound, which ends before the 500 ms lookup
    // does.
    EXPECT_GE(waited, 340ms);
    EXPECT_LT(waited, 450ms);
    // The late snapshot is dropped; the next request gets its own.
    auto next = worker.request(false);
    EXPECT_TRUE(next.ok) << next.reason.value_or("");
    EXPECT_EQ(next.app, "served");
    // Two lookups ran: the late one finished unseen, and the next request got a fresh lookup
    // rather than the dropped result.
    EXPECT_EQ(calls.load(), 2);
}

TEST_F(AxWorker, APanicInTheLookupIsASnapshotAndTheWorkerGoesOn)
{
    std::atomic<int> calls { 0 };
    ax::Worker worker(
        [&](bool) -> ax::CaretSnapshot {
            // The first call throws; the worker turns that into a k_panic snapshot and still
            // serves the next request.
            if (calls.fetch_add(1) == 0)
                throw std::runtime_error("boom");
            return ax::CaretSnapshot { .ok = true };
        },
        {});
    auto failed = worker.request(false);
    EXPECT_EQ(failed.reason, ax::k_panic);
    EXPECT_TRUE(failed.trusted);
    EXPECT_TRUE(worker.request(false).ok);
}

TEST_F(AxWorker, AWorkerThatCannotStartRefusesEveryRequest)
{
    ::testing::internal::CaptureStderr();
    // With fail_start the thread never starts; the constructor writes exactly one line to stderr,
    // and every request, whatever its flag, comes back k_unavailable.
    ax::Worker worker([](bool) { return ax::CaretSnapshot { .ok = true }; }, { .fail_start = true });
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[ax] worker thread failed to start\n");
    EXPECT_EQ(worker.request(false).reason, ax::k_unavailable);
    EXPECT_EQ(worker.request(true).reason, ax::k_unavailable);
}

TEST_F(AxWorker, TheWorkerThreadIsNamedAndHasItsOwnStack)
{
    std::promise<std::pair<std::string, std::size_t>> seen;
    ax::Worker worker(
        [&](bool) {
            // Thread names hold at most 15 characters plus the terminator, hence 16 bytes.
            char name[16] {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            pthread_attr_t attr;
            std::size_t stack = 0;
            // If the attributes cannot be read, stack stays 0 and the comparison with
            // k_worker_stack fails.
            if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                pthread_attr_getstacksize(&attr, &stack);
                pthread_attr_destroy(&attr);
            }
            // The test makes a single request, so the promise is set only once.
            seen.set_value({ name, stack });
            return ax::CaretSnapshot { .ok = true };
        },
        {});
    EXPECT_TRUE(worker.request(false).ok);
    auto [name, stack] = seen.get_future().get();
    EXPECT_EQ(name, "lumenfold-ax");
    EXPECT_EQ(stack, ax::k_worker_stack);
}

TEST_F(AxWorker, ConcurrentFirstCallersShareOneWorker)
{
    // ax_sender is created on first use; eight threads racing on that first call must all get the
    // same address.
    std::set<ax::Worker*> seen;
    std::mutex m;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            auto* w = &ax::ax_sender();
            std::lock_guard lock(m);
            seen.insert(w);
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(AxWorker, TheProcessWorkerAnswersFromTheInstalledScene)
{
    // With systemWide false in the scene, the process worker's lookup reports the system element
    // unavailable.
    fakes.accessibility->set_scene(nlohmann::json::parse(R"({"trusted": true, "systemWide": false})"));
    auto s = ax::caret_snapshot(false);
    EXPECT_EQ(s.reason, "AX system element unavailable");
}

TEST_F(AxWorker, TheFailureSnapshotSerializesEveryKeyInOrder)
{
    // A failure snapshot keeps every default except reason and trusted; the exact dump pins key
    // order, null fields, float formatting and the 13.0 font size.
    auto s = ax::timeout_snapshot("AX call exceeded 300 ms");
    EXPECT_EQ(ax::to_json(s).dump(),
        R"({"ok":false,"reason":"AX call exceeded 300 ms","marker":null,"x":0.0,"y":0.0,"width":0.0,"height":0.0,"fontSize":13.0,)"
        R"("app":"","bundleId":"","role":"","profile":null,"language":"","contextBefore":"","contextAfter":"","caretLoc":0,"textLen":0,)"
        R"("windowTitle":"","trusted":true,"focusedAppPid":0,"focusedAppError":0,"frontmostBundle":"","debugAttrs":[]})");
    // trusted is read from the scene when the snapshot is made, not when the worker started.
    fakes.accessibility->set_scene({ { "trusted", false } });
    EXPECT_FALSE(ax::timeout_snapshot("x").trusted);
}

TEST_F(AxWorker, TheTrustPromptIsAskedOncePerProcess)
{
    // Both calls return true, yet the fake sees request_trust only once.
    EXPECT_TRUE(ax::prompt_trust());
    EXPECT_TRUE(ax::prompt_trust());
    auto calls = fakes.accessibility->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "request_trust"), 1);
}

TEST_F(AxWorker, ThePointerLocationNeedsFiniteCoordinates)
{
    // A location comes back only when both coordinates are finite; an infinite x or no location at
    // all gives nullopt.
    fakes.pointer->set_location(platform::Point { 3, 4 });
    EXPECT_EQ(ax::pointer_location(), std::make_pair(3.0, 4.0));
    fakes.pointer->set_location(platform::Point { std::numeric_limits<double>::infinity(), 4 });
    EXPECT_EQ(ax::pointer_location(), std::nullopt);
    fakes.pointer->set_location(std::nullopt);
    EXPECT_EQ(ax::pointer_location(), std::nullopt);
}

}
