#include "core/audio_queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace audio_queue {

namespace asio = boost::asio;

namespace {

// How long an empty queue's consumer sleeps before it looks again, unless a push wakes it first.
constexpr auto k_poll = std::chrono::milliseconds(5);

}

void Doorbell::ring()
{
    std::shared_ptr<asio::steady_timer> timer;
    {
        std::lock_guard lock(m_mutex);
        m_rung = true;
        timer = m_waiting;
    }
    // The timer belongs to the waiting task's executor; cancel it there, never from this thread.
    if (timer)
        asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

runtime::Task<void> Doorbell::wait_until(Clock::time_point deadline)
{
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, deadline);
    {
        std::lock_guard lock(m_mutex);
        if (m_rung) {
            m_rung = false;
            co_return;
        }
        m_waiting = timer;
    }
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    {
        std::lock_guard lock(m_mutex);
        m_waiting.reset();
        m_rung = false;
    }
    co_await runtime::throw_if_cancelled();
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
    ring_all();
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
    auto deadline = Clock::now() + timeout;
    auto bell = std::make_shared<Doorbell>();
    watch(bell);
    struct Unwatch {
        AudioQueue* queue;
        std::shared_ptr<Doorbell> bell;
        ~Unwatch() { queue->unwatch(bell); }
    } unwatch { this, bell };
    while (true) {
        if (auto c = try_pop())
            co_return c;
        if (closed())
            co_return std::nullopt;
        auto now = Clock::now();
        if (now >= deadline)
            co_return std::nullopt;
        co_await bell->wait_until(std::min(deadline, now + k_poll));
    }
}

void AudioQueue::close()
{
    m_closed.store(true, std::memory_order_release);
    ring_all();
}

void AudioQueue::reset()
{
    {
        std::lock_guard lock(m_mutex);
        std::deque<Chunk>().swap(m_chunks);
        m_closed.store(false, std::memory_order_release);
        m_dropped.store(0, std::memory_order_release);
    }
    ring_all();
}

void AudioQueue::watch(std::shared_ptr<Doorbell> bell)
{
    std::lock_guard lock(m_mutex);
    m_ready.push_back(std::move(bell));
}

void AudioQueue::unwatch(std::shared_ptr<Doorbell> const& bell)
{
    std::lock_guard lock(m_mutex);
    std::erase(m_ready, bell);
}

void AudioQueue::ring_all()
{
    std::vector<std::shared_ptr<Doorbell>> bells;
    {
        std::lock_guard lock(m_mutex);
        bells = m_ready;
    }
    for (auto& b : bells)
        b->ring();
}

std::size_t AudioQueue::size() const
{
    std::lock_guard lock(m_mutex);
    return m_chunks.size();
}

}
