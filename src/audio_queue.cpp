#include "audio_queue.hpp"

namespace audio_queue {

namespace {

constexpr auto k_poll = std::chrono::milliseconds(5);

}

AudioQueue::AudioQueue(std::size_t capacity)
    : m_capacity(capacity)
{
}

void AudioQueue::push(Chunk chunk)
{
    if (closed())
        return;
    {
        std::lock_guard lock(m_mutex);
        if (m_chunks.size() >= m_capacity) {
            m_chunks.pop_front();
            m_dropped.fetch_add(1, std::memory_order_acq_rel);
        }
        m_chunks.push_back(std::move(chunk));
    }
    m_ready.notify_one();
}

std::optional<Chunk> AudioQueue::try_pop()
{
    std::lock_guard lock(m_mutex);
    if (m_chunks.empty())
        return std::nullopt;
    Chunk c = std::move(m_chunks.front());
    m_chunks.pop_front();
    return c;
}

runtime::Task<std::optional<Chunk>> AudioQueue::pop_async(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (auto c = try_pop())
            co_return c;
        if (closed() || std::chrono::steady_clock::now() >= deadline)
            co_return std::nullopt;
        co_await runtime::sleep(k_poll);
    }
}

void AudioQueue::close()
{
    m_closed.store(true, std::memory_order_release);
    m_ready.notify_all();
}

void AudioQueue::reset()
{
    {
        std::lock_guard lock(m_mutex);
        m_chunks.clear();
        m_closed.store(false, std::memory_order_release);
        m_dropped.store(0, std::memory_order_release);
    }
    m_ready.notify_all();
}

std::size_t AudioQueue::size() const
{
    std::lock_guard lock(m_mutex);
    return m_chunks.size();
}

}
