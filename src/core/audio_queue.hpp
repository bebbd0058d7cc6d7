// The bounded queue of 20 ms PCM chunks between the audio producers (capture loop, fixture feeder)
// and the one consumer, the speech worker. When full, the oldest chunk is dropped and counted;
// closing it marks the end of capture. Created once at start-up with room for 500 chunks and shared
// through AppState; every operation is safe from any thread and never blocks a runtime thread: a
// waiting consumer sleeps on one timer of its own until its deadline, and a push hands the wake-up
// straight to it. It knows nothing of capture generations.
#pragma once

#include "base/runtime.hpp"

#include <boost/asio/any_completion_handler.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace audio_queue {

using Chunk = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// A wake-up that any thread may ring and one task awaits with a deadline. A ring that comes before
// the wait is kept, so a waiter that checks its sources and then waits never misses one. A ring hands
// the parked waiter straight to its executor as a continuation of the ringing handler: a producer on
// the runtime resumes the consumer on its own thread next, with no other thread woken. The deadline
// sits on one long-lived timer that is only moved when the deadline changes.
class Doorbell : public std::enable_shared_from_this<Doorbell> {
public:
    void ring();
    // Returns when rung (now or earlier) or at the deadline, whichever comes first. Throws
    // operation_aborted when the calling task is cancelled. One waiter at a time, always on the same
    // executor (the timer is made on the first wait's).
    runtime::Task<void> wait_until(Clock::time_point deadline);

private:
    using Waiter = boost::asio::any_completion_handler<void(boost::system::error_code)>;
    // Takes the parked waiter (empty when none is parked), under m_mutex.
    Waiter take_waiter();
    // Resumes a taken waiter on its executor, never inline.
    void resume(Waiter waiter, boost::system::error_code ec);
    // Parks a waiter (on its executor): or resumes it at once when a ring came first.
    void park(Waiter waiter, Clock::time_point deadline);

    std::mutex m_mutex;
    bool m_rung { false };                   // under m_mutex
    Waiter m_waiter;                         // under m_mutex; empty while nobody waits
    boost::asio::any_io_executor m_executor; // the waiter's; set before the first park
    // On the waiter's executor only: the timer and the deadline it is set for.
    std::unique_ptr<boost::asio::steady_timer> m_timer;
    std::optional<Clock::time_point> m_armed_for;
};

class AudioQueue {
public:
    static constexpr std::size_t k_default_capacity = 500;

    explicit AudioQueue(std::size_t capacity = k_default_capacity);

    // Adds one chunk; a closed queue discards it uncounted, a full one drops its oldest and counts it.
    void push(Chunk chunk);
    // The oldest chunk; none when the time-out passed with the queue empty, or at once when closed and
    // empty. Chunks still waiting in a closed queue come out first.
    runtime::Task<std::optional<Chunk>> pop_async(std::chrono::milliseconds timeout);
    // The oldest chunk without waiting.
    std::optional<Chunk> try_pop();
    void close();
    // Empty, open, dropped counter zero.
    void reset();

    // A consumer that waits on several sources at once registers its doorbell here: every push, close
    // and reset rings it.
    void watch(std::shared_ptr<Doorbell> bell);
    void unwatch(std::shared_ptr<Doorbell> const& bell);

    // Counts a chunk dropped before it reached the queue (a producer ahead of real time).
    void count_dropped() { m_dropped.fetch_add(1, std::memory_order_acq_rel); }
    std::uint64_t dropped() const { return m_dropped.load(std::memory_order_acquire); }
    bool closed() const { return m_closed.load(std::memory_order_acquire); }
    std::size_t size() const;
    std::size_t capacity() const { return m_capacity; }

private:
    // Rings every watcher; called with m_mutex held.
    void ring_all();

    std::size_t m_capacity;
    mutable std::mutex m_mutex;
    // A ring buffer of m_capacity slots: m_count chunks from m_head on, allocated once.
    std::vector<Chunk> m_ring;
    std::size_t m_head { 0 };
    std::size_t m_count { 0 };
    // Stands in for a condition variable: the waiters are tasks, which must never block a thread.
    std::vector<std::shared_ptr<Doorbell>> m_ready;
    std::atomic<std::uint64_t> m_dropped { 0 };
    std::atomic<bool> m_closed { false };
};

}
