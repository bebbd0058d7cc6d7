#include "core/audio_queue.hpp"

#include "base/util.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace audio_queue {

namespace asio = boost::asio;

void Doorbell::ring()
{
    Waiter waiter;
    {
        std::lock_guard lock(m_mutex);
        // Swapped, not assigned: Asio 1.81's move assignment of a completion handler wraps it again.
        waiter.swap(m_waiter);
        m_rung = !waiter;
    }
    if (waiter)
        resume(std::move(waiter), {});
}

Doorbell::Waiter Doorbell::take_waiter()
{
    std::lock_guard lock(m_mutex);
    return std::exchange(m_waiter, nullptr);
}

void Doorbell::resume(Waiter waiter, boost::system::error_code ec)
{
    // A continuation: when the ring comes from a runtime thread, that thread runs the waiter after its
    // current handler instead of waking another one to do it.
    auto ex = asio::prefer(asio::require(m_executor, asio::execution::blocking.never), asio::execution::relationship.continuation);
    ex.execute([waiter = std::move(waiter), ec]() mutable {
        // The task's cancellation slot still holds this wait's handler; free it before resuming.
        auto slot = asio::get_associated_cancellation_slot(waiter);
        if (slot.is_connected())
            slot.clear();
        std::move(waiter)(ec);
    });
}

void Doorbell::park(Waiter waiter, Clock::time_point deadline)
{
    if (auto slot = asio::get_associated_cancellation_slot(waiter); slot.is_connected()) {
        slot.assign([weak = weak_from_this()](asio::cancellation_type) {
            if (auto self = weak.lock()) {
                if (auto w = self->take_waiter())
                    self->resume(std::move(w), asio::error::operation_aborted);
            }
        });
    }
    bool rung;
    {
        std::lock_guard lock(m_mutex);
        rung = std::exchange(m_rung, false);
        if (!rung)
            m_waiter.swap(waiter);
    }
    if (rung) {
        resume(std::move(waiter), {});
        return;
    }
    // The timer only moves when the deadline does: a stream of rings with one deadline costs no timer
    // operations at all.
    if (m_armed_for == deadline)
        return;
    if (!m_timer)
        m_timer = std::make_unique<asio::steady_timer>(m_executor);
    m_armed_for = deadline;
    m_timer->expires_at(deadline);
    // A completion already queued when the timer was set again for another deadline finds that one set.
    m_timer->async_wait([weak = weak_from_this(), deadline](boost::system::error_code ec) {
        auto self = weak.lock();
        if (!self || ec || self->m_armed_for != deadline)
            return;
        self->m_armed_for.reset();
        if (auto w = self->take_waiter())
            self->resume(std::move(w), {});
    });
}

runtime::Task<void> Doorbell::wait_until(Clock::time_point deadline)
{
    {
        std::lock_guard lock(m_mutex);
        if (std::exchange(m_rung, false))
            co_return;
    }
    if (Clock::now() >= deadline)
        co_return;
    if (!m_executor)
        m_executor = co_await asio::this_coro::executor;
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [this](auto waiter, Clock::time_point deadline) { park(Waiter(std::move(waiter)), deadline); }, token, deadline);
    (void)ec;
    co_await runtime::throw_if_cancelled();
}

AudioQueue::AudioQueue(std::size_t capacity)
    : m_capacity(std::max<std::size_t>(capacity, 1))
    , m_ring(m_capacity)
    , m_pushed_at(m_capacity, 0)
{
}

void AudioQueue::push(Chunk chunk)
{
    if (closed())
        return;
    std::lock_guard lock(m_mutex);
    if (m_count == m_capacity) {
        add_to_gap(m_head);
        Chunk().swap(m_ring[m_head]);
        m_head = (m_head + 1) % m_capacity;
        --m_count;
        m_dropped.fetch_add(1, std::memory_order_acq_rel);
    }
    std::size_t const slot = (m_head + m_count) % m_capacity;
    m_ring[slot] = std::move(chunk);
    m_pushed_at[slot] = util::now_ms();
    ++m_count;
    ring_all();
}

void AudioQueue::add_to_gap(std::size_t i)
{
    std::uint64_t const ms = audio_ms(m_ring[i].size());
    std::uint64_t const at = m_pushed_at[i];
    if (!m_gap)
        m_gap = Gap { 0, at >= ms ? at - ms : 0, at };
    m_gap->ms += ms;
    m_gap->to = std::max(m_gap->to, at);
}

std::optional<Chunk> AudioQueue::try_pop()
{
    std::lock_guard lock(m_mutex);
    return pop_locked();
}

std::optional<Chunk> AudioQueue::try_pop(std::optional<Gap>& gap)
{
    std::lock_guard lock(m_mutex);
    auto c = pop_locked();
    if (c)
        gap = std::exchange(m_gap, std::nullopt);
    return c;
}

std::optional<Gap> AudioQueue::take_rest()
{
    std::lock_guard lock(m_mutex);
    for (; m_count > 0; --m_count) {
        add_to_gap(m_head);
        Chunk().swap(m_ring[m_head]);
        m_head = (m_head + 1) % m_capacity;
    }
    return std::exchange(m_gap, std::nullopt);
}

std::optional<Chunk> AudioQueue::pop_locked()
{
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
    m_gap.reset();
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
