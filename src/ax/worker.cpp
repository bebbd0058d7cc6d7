#include "ax/worker.hpp"

#include "ax/lookup.hpp"
#include "platform/platform.hpp"

#include <atomic>
#include <cmath>
#include <cstdio>

namespace ax {

namespace {

// The desktop grants accessibility to the process, not to an object of it: the prompt is asked once
// per process.
std::atomic<bool> PROMPTED { false };

}

Worker::Worker(Lookup lookup, Options options)
    : m_lookup(std::move(lookup))
    , m_options(std::move(options))
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, m_options.stack_bytes);
    m_started = !m_options.fail_start && pthread_create(&m_thread, &attr, &Worker::thread_main, this) == 0;
    pthread_attr_destroy(&attr);
    if (!m_started)
        std::fputs("[ax] worker thread failed to start\n", stderr);
}

Worker::~Worker()
{
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    m_cv.notify_all();
    if (m_started)
        pthread_join(m_thread, nullptr);
}

void* Worker::thread_main(void* self)
{
    auto* worker = static_cast<Worker*>(self);
    pthread_setname_np(pthread_self(), worker->m_options.thread_name.substr(0, 15).c_str());
    worker->serve();
    return nullptr;
}

void Worker::serve()
{
    for (;;) {
        Request request;
        {
            std::unique_lock lock(m_mutex);
            m_cv.wait(lock, [&] { return m_closed || !m_queue.empty(); });
            if (m_queue.empty())
                return;
            request = std::move(m_queue.front());
            m_queue.pop_front();
        }
        CaretSnapshot snapshot;
        try {
            snapshot = m_lookup(request.with_text);
        } catch (...) {
            snapshot = timeout_snapshot(k_panic);
        }
        // A caller that stopped waiting has let go of its reply: the snapshot goes nowhere.
        if (request.reply.use_count() > 1) {
            std::lock_guard lock(request.reply->mutex);
            request.reply->snapshot = std::move(snapshot);
        }
        request.reply->cv.notify_all();
    }
}

CaretSnapshot Worker::request(bool with_text) { return request(with_text, m_options.reply_wait); }

CaretSnapshot Worker::request(bool with_text, std::chrono::milliseconds wait)
{
    auto reply = std::make_shared<Reply>();
    {
        std::lock_guard lock(m_mutex);
        if (!m_started || m_closed || m_queue.size() >= k_queue_room)
            return timeout_snapshot(k_unavailable);
        m_queue.push_back({ reply, with_text });
    }
    auto const until = std::chrono::steady_clock::now() + wait;
    m_cv.notify_one();
    std::unique_lock lock(reply->mutex);
    if (!reply->cv.wait_until(lock, until, [&] { return reply->snapshot.has_value(); }))
        return timeout_snapshot(k_exceeded);
    return std::move(*reply->snapshot);
}

Worker& ax_sender()
{
    // Never destroyed: the worker lives as long as the process, and a lookup in hand at exit must not
    // hold the exit up.
    // The worker makes every lookup, so it alone knows which application the last one prepared.
    static Worker* const worker = new Worker(
        [last_pid = std::make_shared<std::atomic<std::int32_t>>(0)](bool with_text) { return caret_snapshot_inner(with_text, *last_pid); },
        Worker::Options {});
    return *worker;
}

CaretSnapshot caret_snapshot(bool with_text, std::chrono::milliseconds wait) { return ax_sender().request(with_text, wait); }

bool prompt_trust()
{
    auto accessibility = platform::services().accessibility;
    if (!accessibility)
        return false;
    if (PROMPTED.exchange(true))
        return accessibility->trusted();
    return accessibility->request_trust();
}

bool switched_on()
{
    auto accessibility = platform::services().accessibility;
    return accessibility && accessibility->switched_on();
}

std::optional<std::pair<double, double>> pointer_location()
{
    auto pointer = platform::services().pointer;
    // Read anew: this places windows, and a pointer moved by another program reports no movement.
    auto p = pointer ? pointer->fresh_location() : std::nullopt;
    if (!p || !std::isfinite(p->x) || !std::isfinite(p->y))
        return std::nullopt;
    return std::pair { p->x, p->y };
}

}
