// The bounded queue of 20 ms PCM chunks between the audio producers (capture loop, fixture feeder)
// and the one consumer, the speech worker. When full, the oldest chunk is dropped and counted;
// closing it marks the end of capture. Created once at start-up with room for 500 chunks and shared
// through AppState; every operation is safe from any thread and never blocks a runtime thread.
#pragma once

#include "runtime.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace audio_queue {

using Chunk = std::vector<std::uint8_t>;

class AudioQueue {
public:
    explicit AudioQueue(std::size_t capacity);

    void push(Chunk chunk);
    // The oldest chunk; none when the time-out passed with the queue empty, or at once when closed and
    // empty.
    runtime::Task<std::optional<Chunk>> pop_async(std::chrono::milliseconds timeout);
    void close();
    void reset();

    std::uint64_t dropped() const { return m_dropped.load(std::memory_order_acquire); }
    bool closed() const { return m_closed.load(std::memory_order_acquire); }
    std::size_t size() const;
    std::size_t capacity() const { return m_capacity; }

private:
    std::optional<Chunk> try_pop();

    std::size_t m_capacity;
    mutable std::mutex m_mutex;
    std::deque<Chunk> m_chunks;
    std::condition_variable m_ready;
    std::atomic<std::uint64_t> m_dropped { 0 };
    std::atomic<bool> m_closed { false };
};

}
