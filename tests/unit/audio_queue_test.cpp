#include "core/audio_queue.hpp"
#include "base/util.hpp"
#include "test_support/block_on.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using audio_queue::AudioQueue;
using audio_queue::Chunk;
using Clock = std::chrono::steady_clock;

namespace {

Chunk tagged(std::uint8_t n) { return Chunk(640, n); }

std::optional<Chunk> pop(AudioQueue& q, std::chrono::milliseconds timeout) { return test_support::block_on_for(q.pop_async(timeout)); }

}

TEST(AudioQueue, AFullQueueDropsItsOldestChunkAndCountsIt)
{
    AudioQueue q(500);
    for (int i = 0; i < 500; ++i)
        q.push(tagged(std::uint8_t(i % 250)));
    EXPECT_EQ(q.dropped(), 0u);
    q.push(tagged(251));
    EXPECT_EQ(q.size(), 500u);
    EXPECT_EQ(q.dropped(), 1u);
    auto first = pop(q, 0ms);
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)[0], 1) << "the first chunk was dropped; the second comes out";
    for (int i = 0; i < 10; ++i)
        q.push(tagged(252));
    EXPECT_EQ(q.dropped(), 10u);
}

TEST(AudioQueue, WhatAFullQueueDropsComesOutOnceAsTheGapBeforeTheNextChunk)
{
    // Five chunks of room; eight pushed, the last one short: the three oldest (60 ms) are dropped.
    AudioQueue q(5);
    auto const before = util::now_ms();
    for (int i = 0; i < 7; ++i)
        q.push(tagged(std::uint8_t(i)));
    q.push(Chunk(320, 7));
    std::optional<audio_queue::Gap> gap;
    auto first = q.try_pop(gap);
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)[0], 3);
    ASSERT_TRUE(gap);
    EXPECT_EQ(gap->ms, 60u);
    EXPECT_GE(gap->from + 20, before);
    EXPECT_LE(gap->from, gap->to);
    EXPECT_EQ(q.dropped(), 3u);
    // Told once: the next chunk has no gap before it.
    gap.reset();
    ASSERT_TRUE(q.try_pop(gap));
    EXPECT_FALSE(gap);

    // A consumer that ends with audio left takes it as one gap with what was dropped before it: the
    // short chunk counts for its own length.
    q.push(tagged(8));
    q.push(tagged(9));
    q.push(tagged(10)); // drops the chunk tagged 5
    auto rest = q.take_rest();
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->ms, 20u + 20 + 10 + 20 * 3);
    EXPECT_EQ(q.size(), 0u);
    EXPECT_FALSE(q.take_rest());

    // A reset forgets a gap nobody took.
    for (int i = 0; i < 6; ++i)
        q.push(tagged(std::uint8_t(i)));
    q.reset();
    q.push(tagged(1));
    gap.reset();
    ASSERT_TRUE(q.try_pop(gap));
    EXPECT_FALSE(gap);
}

TEST(AudioQueue, AClosedQueueDiscardsNewChunksUncountedAndHandsOutWhatItHolds)
{
    AudioQueue q(500);
    q.push(tagged(1));
    q.push(tagged(2));
    q.push(tagged(3));
    q.close();
    q.push(tagged(4));
    EXPECT_EQ(q.size(), 3u);
    EXPECT_EQ(q.dropped(), 0u);
    for (std::uint8_t n = 1; n <= 3; ++n) {
        auto c = pop(q, 1000ms);
        ASSERT_TRUE(c);
        EXPECT_EQ((*c)[0], n);
    }
    auto before = Clock::now();
    EXPECT_FALSE(pop(q, 5000ms));
    EXPECT_LT(Clock::now() - before, 100ms) << "a closed, empty queue answers at once";
}

TEST(AudioQueue, AnEmptyQueueWaitsForItsTimeOutAndWakesForAChunk)
{
    AudioQueue q(500);
    auto before = Clock::now();
    EXPECT_FALSE(pop(q, 200ms));
    auto waited = Clock::now() - before;
    EXPECT_GE(waited, 200ms);
    EXPECT_LT(waited, 400ms);

    // Zero time-out: a waiting chunk or nothing, without sleeping.
    before = Clock::now();
    EXPECT_FALSE(pop(q, 0ms));
    EXPECT_LT(Clock::now() - before, 50ms);
    q.push(tagged(9));
    auto c = pop(q, 0ms);
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)[0], 9);

    // A chunk pushed while the consumer waits comes out soon after the push, not at the time-out.
    Clock::time_point pushed_at;
    std::thread producer([&] {
        std::this_thread::sleep_for(50ms);
        pushed_at = Clock::now();
        q.push(tagged(7));
    });
    auto got = pop(q, 2000ms);
    auto got_at = Clock::now();
    producer.join();
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)[0], 7);
    EXPECT_LT(got_at - pushed_at, 100ms);
}

TEST(AudioQueue, CloseWakesAWaitingConsumer)
{
    AudioQueue q(500);
    std::thread closer([&] {
        std::this_thread::sleep_for(50ms);
        q.close();
    });
    auto before = Clock::now();
    EXPECT_FALSE(pop(q, 5000ms));
    closer.join();
    EXPECT_LT(Clock::now() - before, 1000ms);
}

TEST(AudioQueue, ResetAfterCloseLeavesItEmptyOpenAndUncounted)
{
    AudioQueue q(2);
    q.push(tagged(1));
    q.push(tagged(2));
    q.push(tagged(3));
    q.close();
    EXPECT_EQ(q.dropped(), 1u);
    q.reset();
    EXPECT_FALSE(q.closed());
    EXPECT_EQ(q.dropped(), 0u);
    EXPECT_EQ(q.size(), 0u);
    q.push(tagged(4));
    auto c = pop(q, 0ms);
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)[0], 4);
}

TEST(AudioQueue, ChunksKeepTheirOrderUnderAConcurrentProducer)
{
    AudioQueue q(500);
    constexpr int n = 2000;
    std::thread producer([&] {
        for (int i = 0; i < n; ++i) {
            Chunk c(4);
            std::memcpy(c.data(), &i, 4);
            q.push(std::move(c));
            if (i % 50 == 0)
                std::this_thread::sleep_for(1ms);
        }
        q.close();
    });
    int expected = 0;
    int received = 0;
    while (auto c = pop(q, 2000ms)) {
        int v;
        std::memcpy(&v, c->data(), 4);
        EXPECT_GE(v, expected);
        expected = v + 1;
        ++received;
    }
    producer.join();
    EXPECT_EQ(std::uint64_t(received) + q.dropped(), std::uint64_t(n));
}

TEST(AudioQueue, NoWakeUpIsLostBetweenProducersAndWaitingConsumersUnderParallelLoad)
{
    // Consumers wait with a deadline an hour away, so a ring that slipped between a consumer's last
    // look at the queue and its wait would leave it asleep, and the catch-all deadline would fail the test.
    constexpr int k_pairs = 4;
    constexpr int k_chunks = 20000;
    std::atomic<bool> stop_load { false };
    std::vector<std::thread> load;
    for (int i = 0; i < 3; ++i) {
        load.emplace_back([&] {
            std::uint64_t x = 0;
            while (!stop_load.load(std::memory_order_relaxed))
                x = x * 6364136223846793005ull + 1;
            (void)x;
        });
    }

    std::vector<std::unique_ptr<AudioQueue>> queues;
    std::vector<std::atomic<int>> received(k_pairs);
    std::vector<runtime::TaskHandle> consumers;
    for (int p = 0; p < k_pairs; ++p) {
        queues.push_back(std::make_unique<AudioQueue>(64));
        consumers.push_back(runtime::spawn([&q = *queues[p], &got = received[p]]() -> runtime::Task<void> {
            auto bell = std::make_shared<audio_queue::Doorbell>();
            q.watch(bell);
            while (true) {
                while (q.try_pop())
                    got.fetch_add(1);
                if (q.closed() && q.size() == 0)
                    break;
                co_await bell->wait_until(Clock::now() + 1h);
            }
            q.unwatch(bell);
        }));
    }
    // Half the producers are plain threads, half are tasks on the runtime, whose rings hand the consumer
    // to the ringing thread.
    std::vector<std::thread> producers;
    std::vector<runtime::TaskHandle> producer_tasks;
    for (int p = 0; p < k_pairs; ++p) {
        if (p % 2 == 0) {
            producers.emplace_back([&q = *queues[p]] {
                for (int i = 0; i < k_chunks; ++i) {
                    q.push(Chunk(4, std::uint8_t(i)));
                    if (i % 64 == 0)
                        std::this_thread::yield();
                }
                q.close();
            });
        } else {
            producer_tasks.push_back(runtime::spawn([&q = *queues[p]]() -> runtime::Task<void> {
                for (int i = 0; i < k_chunks; ++i) {
                    q.push(Chunk(4, std::uint8_t(i)));
                    if (i % 64 == 0)
                        co_await runtime::sleep(0ms);
                }
                q.close();
            }));
        }
    }
    for (auto& t : producers)
        t.join();
    for (auto& t : producer_tasks)
        EXPECT_TRUE(t.wait_for(60s));
    bool all_ended = true;
    auto deadline = Clock::now() + 60s;
    for (auto& c : consumers)
        all_ended = c.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(std::max(deadline - Clock::now(), Clock::duration(0)))) && all_ended;
    stop_load = true;
    for (auto& t : load)
        t.join();
    if (!all_ended) {
        for (auto& c : consumers)
            c.abort();
        for (auto& c : consumers)
            c.wait_for(10s);
    }
    ASSERT_TRUE(all_ended) << "a consumer slept through a ring";
    for (int p = 0; p < k_pairs; ++p)
        EXPECT_EQ(std::uint64_t(received[p].load()) + queues[p]->dropped(), std::uint64_t(k_chunks)) << "pair " << p;
}

TEST(AudioQueue, ADoorbellKeepsItsDeadlineAcrossRingsAndEndsItsWaitOnCancellation)
{
    auto bell = std::make_shared<audio_queue::Doorbell>();
    std::vector<Clock::duration> woke;
    auto deadline = Clock::now() + 300ms;
    auto waits = runtime::spawn([&]() -> runtime::Task<void> {
        // Woken early by rings, then at the deadline: the deadline stands though the timer is not set
        // again for it.
        auto start = Clock::now();
        for (int i = 0; i < 3; ++i) {
            co_await bell->wait_until(deadline);
            woke.push_back(Clock::now() - start);
        }
    });
    std::this_thread::sleep_for(20ms);
    bell->ring();
    std::this_thread::sleep_for(20ms);
    bell->ring();
    ASSERT_TRUE(waits.wait_for(5s));
    ASSERT_EQ(woke.size(), 3u);
    EXPECT_LT(woke[1], 200ms) << "the rings ended the first two waits";
    EXPECT_GE(woke[2], 250ms) << "the third wait lasted until the deadline";

    // A task cancelled while it waits ends with operation_aborted at once, not at the deadline; a ring
    // afterwards finds nobody to resume.
    bool aborted = false;
    auto waiting = runtime::spawn([&]() -> runtime::Task<void> {
        try {
            co_await bell->wait_until(Clock::now() + 1h);
        } catch (boost::system::system_error const& e) {
            aborted = e.code() == boost::asio::error::operation_aborted;
        }
    });
    std::this_thread::sleep_for(20ms);
    auto cancelled_at = Clock::now();
    waiting.abort();
    ASSERT_TRUE(waiting.wait_for(5s));
    EXPECT_LT(Clock::now() - cancelled_at, 1s);
    EXPECT_TRUE(aborted);
    bell->ring();
}
