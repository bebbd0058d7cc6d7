#include "core/audio_queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace audio_queue {

namespace asio = boost::asio;

void Doorbell::ring()
{
    std::lock_guard lock(m_mutex);
    m_rung = true;
    if (!m_parked || m_wake_sent)
        return;
    m_wake_sent = true;
    // The timer belongs to the waiter's executor; it is cancelled there, never from this thread.
    asio::post(m_timer->get_executor(), [self = shared_from_this()] { self->m_timer->cancel(); });
}

runtime::Task<void> Doorbell::wait_until(Clock::time_point deadline)
{
    auto executor = co_await asio::this_coro::executor;
    {
        std::lock_guard lock(m_mutex);
        if (std::exchange(m_rung, false))
            co_return;
        if (!m_timer)
            m_timer = std::make_unique<asio::steady_timer>(executor);
        m_parked = true;
        m_wake_sent = false;
    }
    // A ring from now on posts its cancel behind this task's own step, so it finds the wait begun.
    m_timer->expires_at(deadline);
    co_await m_timer->async_wait(asio::as_tuple(asio::use_awaitable));
    {
        std::lock_guard lock(m_mutex);
        m_parked = false;
        m_rung = false;
    }
    co_await runtime::throw_if_cancelled();
}

AudioQueue::AudioQueue(std::size_t capacity)
    : m_capacity(std::max<std::size_t>(capacity, 1))
    , m_ring(m_capacity)
{
}

void AudioQueue::push(Chunk chunk)
{
    if (closed())
        return;
    std::lock_guard lock(m_mutex);
    if (m_count == m_capacity) {
        m_head = (m_head + 1) % m_capacity;
        --m_count;
        m_dropped.fetch_add(1, std::memory_order_acq_rel);
    }
    m_ring[(m_head + m_count) % m_capacity] = std::move(chunk);
    ++m_count;
    ring_all();
}

std::optional<Chunk> AudioQueue::try_pop()
{
    std::lock_guard lock(m_mutex);
    if (m_count == 0)
        return std::nullopt;
    Chunk c = std::move(m_ring[m_head]);
    m_head = (m_head + 1) % m_capacity;
    --m_count;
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
        if (Clock::now() >= deadline)
            co_return std::nullopt;
        // Every push and close rings the bell: the wait can last until the deadline.
        co_await bell->wait_until(deadline);
    }
}

void AudioQueue::close()
{
    m_closed.store(true, std::memory_order_release);
    std::lock_guard lock(m_mutex);
    ring_all();
}

void AudioQueue::reset()
{
    std::lock_guard lock(m_mutex);
    for (auto& c : m_ring)
        Chunk().swap(c);
    m_head = 0;
    m_count = 0;
    m_closed.store(false, std::memory_order_release);
    m_dropped.store(0, std::memory_order_release);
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
    // Under m_mutex: a bell's own lock is a leaf, so ringing here needs no copy of the list.
    for (auto& b : m_ready)
        b->ring();
}

std::size_t AudioQueue::size() const
{
    std::lock_guard lock(m_mutex);
    return m_count;
}

}
