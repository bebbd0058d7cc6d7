/*
 * A bounded chunk queue whose consumers wait through per-call doorbells instead of blocking a
 * thread. push drops the oldest chunk when full, counts the drop, and rings every registered
 * doorbell; close and reset ring them too. pop_async registers a fresh Doorbell, tries try_pop,
 * and between tries parks on the doorbell until it is rung, its steady timer fires at the earlier
 * of the deadline and now plus 5 ms, or the task is cancelled. Each Doorbell's shared Wake holds
 * at most one parked completion behind a mutex; ring, the timer and cancellation each take it out
 * and resume it on its executor with defer.
 */
#include "audio_queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace audio_queue {

namespace asio = boost::asio;

namespace {

// How long an empty queue's consumer sleeps before it looks again, unless a push wakes it first.
constexpr auto k_poll = std::chrono::milliseconds(5);

runtime::Task<void> throw_if_cancelled()
{
    // Parking completes through as_tuple and so never throws; this check turns a cancelled task
    // into an operation_aborted exception.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
}

}

// State shared by a Doorbell, its timer handler and the cancellation handler; the timer handler
// holds it by shared_ptr.
struct Doorbell::Wake {
    // A parked task's completion, type-erased.
    struct Waiter {
        virtual ~Waiter() = default;
        virtual void resume(boost::system::error_code ec) = 0;
    };
    template<class Handler>
    struct Parked final : Waiter {
        explicit Parked(Handler h)
            : handler(std::move(h))
        {
        }
        void resume(boost::system::error_code ec) override
        {
            auto ex = asio::get_associated_executor(handler, runtime::executor());
            // Deferred, not called inline, so the task never resumes inside ring(), the timer or
            // the cancellation handler; it runs later on the handler's executor, or
            // runtime::executor() when it has none.
            asio::defer(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
        }
        Handler handler;
    };

    std::mutex mutex;
    // Set by ring and cleared only by wait_until, so a ring with nobody parked is remembered and
    // the next wait returns at once.
    bool rung { false };
    // take() moves it out under the mutex, so whichever of ring, timer or cancellation comes first
    // resumes it and the others find null.
    std::unique_ptr<Waiter> waiter;

    std::unique_ptr<Waiter> take()
    {
        std::lock_guard lock(mutex);
        return std::move(waiter);
    }
    static void wake(std::unique_ptr<Waiter> w, boost::system::error_code ec = {})
    {
        if (w)
            w->resume(ec);
    }
};

namespace {

// Suspends the calling task until the doorbell is rung, its timer fires or the task is cancelled;
// completes at once when a ring is already waiting.
template<class Token>
auto async_park(std::shared_ptr<Doorbell::Wake> wake, Token&& token)
{
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [wake](auto handler) {
            using Handler = decltype(handler);
            std::unique_lock lock(wake->mutex);
            // A ring that came before parking completes the wait at once; the lock is dropped
            // before resuming.
            if (wake->rung) {
                lock.unlock();
                Doorbell::Wake::Parked<Handler>(std::move(handler)).resume({});
                return;
            }
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                // Weak, so the cancellation slot does not keep the Wake alive.
                slot.assign([weak = std::weak_ptr(wake)](asio::cancellation_type) {
                    if (auto w = weak.lock())
                        Doorbell::Wake::wake(w->take(), asio::error::operation_aborted);
                });
            }
            // Stored while the lock is still held, so a concurrent ring either finds this waiter
            // or had already set rung before the check above.
            wake->waiter = std::make_unique<Doorbell::Wake::Parked<Handler>>(std::move(handler));
        },
        token);
}

}

Doorbell::Doorbell()
    : m_wake(std::make_shared<Wake>())
    , m_timer(runtime::executor())
{
}

Doorbell::~Doorbell() = default;

void Doorbell::ring()
{
    std::unique_ptr<Wake::Waiter> parked;
    {
        std::lock_guard lock(m_wake->mutex);
        m_wake->rung = true;
        parked = std::move(m_wake->waiter);
    }
    Wake::wake(std::move(parked));
}

// Example: armed for now+3 ms, asked for now+5 ms, the timer is kept; asked for now+2 ms, or armed
// in the past, it is re-armed.
void Doorbell::arm(Clock::time_point deadline)
{
    // A pending wake-up at or before this deadline serves: an early one only makes the waiter look again.
    if (m_armed > Clock::now() && m_armed <= deadline)
        return;
    m_armed = deadline;
    m_timer.expires_at(deadline);
    // expires_at cancels the earlier wait, whose handler gets an error and wakes nobody; only a
    // timer that really fires resumes the waiter.
    m_timer.async_wait([wake = m_wake](boost::system::error_code ec) {
        if (!ec)
            Wake::wake(wake->take());
    });
}

// Returns on a ring, which it consumes, or at the deadline; a timer wake only loops to check the
// clock again.
runtime::Task<void> Doorbell::wait_until(Clock::time_point deadline)
{
    while (true) {
        {
            std::lock_guard lock(m_wake->mutex);
            if (m_wake->rung) {
                m_wake->rung = false;
                co_return;
            }
        }
        if (Clock::now() >= deadline)
            co_return;
        arm(deadline);
        co_await async_park(m_wake, asio::as_tuple(asio::use_awaitable));
        co_await throw_if_cancelled();
    }
}

AudioQueue::AudioQueue(std::size_t capacity)
    : m_capacity(capacity)
{
}

void AudioQueue::push(Chunk chunk)
{
    // A chunk pushed after close is dropped without being counted.
    if (closed())
        return;
    {
        std::lock_guard lock(m_mutex);
        // With capacity 500, the 501st chunk evicts the oldest and dropped() becomes 1.
        if (m_chunks.size() >= m_capacity) {
            m_chunks.pop_front();
            m_dropped.fetch_add(1, std::memory_order_acq_rel);
        }
        m_chunks.push_back(std::move(chunk));
    }
    // Outside the lock, since ring_all takes m_mutex itself.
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
    // A doorbell of its own per call, so every concurrent pop is woken by a push.
    auto bell = std::make_shared<Doorbell>();
    watch(bell);
    // Removes the doorbell on every exit, including an exception from cancellation.
    struct Unwatch {
        AudioQueue* queue;
        std::shared_ptr<Doorbell> bell;
        ~Unwatch() { queue->unwatch(bell); }
    } unwatch { this, bell };
    while (true) {
        if (auto c = try_pop())
            co_return c;
        // Checked after try_pop, so a closed queue still hands out its remaining chunks first.
        if (closed())
            co_return std::nullopt;
        auto now = Clock::now();
        if (now >= deadline)
            co_return std::nullopt;
        // Each wait is capped at k_poll, so the queue is looked at again at least every 5 ms even
        // without a ring.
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
        // Swapping with an empty deque also releases the deque's memory.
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
        // A copy, so no doorbell is rung while m_mutex is held.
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
