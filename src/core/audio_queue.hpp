// The bounded queue of 20 ms PCM chunks between the audio producers (capture loop, fixture feeder)
// and the one consumer, the speech worker. It is also the backlog that keeps the audio while the
// speech relay cannot be reached: when full, the oldest chunk is dropped, counted and added to the
// gap that the consumer takes with the next chunk it pops (or at its end); closing it marks the end
// of capture. Created once at start-up with room for a minute of audio and shared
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

// Audio the queue dropped to keep its bound: one unbroken stretch, older than every chunk still held.
struct Gap {
    std::uint64_t ms { 0 };   // how much audio, from the chunks' lengths
    std::uint64_t from { 0 }; // wall-clock milliseconds when the first of it was captured
    std::uint64_t to { 0 };   // and when the last of it was
};

// Milliseconds of 16 kHz mono 16-bit audio in `bytes`.
constexpr std::uint64_t audio_ms(std::uint64_t bytes) { return bytes / 32; }

class AudioQueue {
public:
    // A minute of audio, about 2 MB when full: an outage of the speech relay up to that long loses no
    // word, as the worker sends the backlog once the relay is back.
    static constexpr std::size_t k_default_capacity = 3000;

    explicit AudioQueue(std::size_t capacity = k_default_capacity);

    // Adds one chunk; a closed queue discards it uncounted, a full one drops its oldest and counts it.
    void push(Chunk chunk);
    // The oldest chunk; none when the time-out passed with the queue empty, or at once when closed and
    // empty. Chunks still waiting in a closed queue come out first.
    runtime::Task<std::optional<Chunk>> pop_async(std::chrono::milliseconds timeout);
    // The oldest chunk without waiting.
    std::optional<Chunk> try_pop();
    // The same, with the audio dropped just before that chunk, if any, in `gap` (taken: the next pop
    // does not see it again). Taken under the same lock, so the gap is exactly what preceded it.
    std::optional<Chunk> try_pop(std::optional<Gap>& gap);
    // The gap not yet taken by a pop, together with every chunk still held, as audio that will not be
    // sent: for a consumer that ends with audio left. The queue is empty afterwards.
    std::optional<Gap> take_rest();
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
    // How much audio a full queue holds, in chunks of 20 ms.
    std::uint64_t capacity_ms() const { return m_capacity * 20; }

private:
    // Rings every watcher; called with m_mutex held.
    void ring_all();
    // The oldest chunk; called with m_mutex held.
    std::optional<Chunk> pop_locked();
    // Adds the chunk in slot `i` to m_gap; called with m_mutex held.
    void add_to_gap(std::size_t i);

    std::size_t m_capacity;
    mutable std::mutex m_mutex;
    // A ring buffer of m_capacity slots: m_count chunks from m_head on, allocated once.
    std::vector<Chunk> m_ring;
    // When each slot's chunk was pushed (wall-clock ms): where a dropped stretch lies in the interview.
    std::vector<std::uint64_t> m_pushed_at;
    std::optional<Gap> m_gap; // under m_mutex
    std::size_t m_head { 0 };
    std::size_t m_count { 0 };
    // Stands in for a condition variable: the waiters are tasks, which must never block a thread.
    std::vector<std::shared_ptr<Doorbell>> m_ready;
    std::atomic<std::uint64_t> m_dropped { 0 };
    std::atomic<bool> m_closed { false };
};

}
