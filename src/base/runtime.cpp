#include "base/runtime.hpp"
#include "base/runtime_testing.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/multiple_exceptions.hpp>

#include <algorithm>
#include <pthread.h>
#include <atomic>
#include <thread>
#include <vector>

namespace runtime {

namespace {

thread_local bool t_runtime_thread = false;
// Tasks started by spawn() that have not ended yet.
std::atomic<std::size_t> g_live_tasks { 0 };
constexpr unsigned k_blocking_threads = 8;

struct Pools {
    asio::io_context io;
    asio::executor_work_guard<Executor> guard { io.get_executor() };
    asio::io_context blocking;
    asio::executor_work_guard<asio::io_context::executor_type> blocking_guard { blocking.get_executor() };
    // One thread: its scheduler never wakes another thread to poll in its place, and what is posted from
    // that thread goes on its private queue. Its lock is still taken, to take each handler off the
    // shared queue and by the threads that post to it.
    asio::io_context audio { 1 };
    asio::executor_work_guard<Executor> audio_guard { audio.get_executor() };

    Pools()
    {
        unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
        // Named so that a per-thread account of the process (its wake-ups, its CPU time) tells them apart.
        auto workers = detail::start_threads(io, n, [] {
            t_runtime_thread = true;
            ::pthread_setname_np(::pthread_self(), "runtime");
        });
        std::vector<std::thread> blockers;
        std::vector<std::thread> audio_thread;
        try {
            blockers = detail::start_threads(blocking, k_blocking_threads, [] { ::pthread_setname_np(::pthread_self(), "blocking"); });
            audio_thread = detail::start_threads(audio, 1, [] {
                t_runtime_thread = true;
                ::pthread_setname_np(::pthread_self(), "audio");
            });
        } catch (...) {
            io.stop();
            blocking.stop();
            for (auto& t : workers)
                t.join();
            for (auto& t : blockers)
                t.join();
            throw;
        }
        // The runtime lives as long as the process; its threads are never joined.
        for (auto* threads : { &workers, &blockers, &audio_thread })
            for (auto& t : *threads)
                t.detach();
    }
};

Pools& pools()
{
    // Deliberately leaked: tasks may still run while static destructors do, and exit() must not wait.
    // A failed start throws, and the next call tries again.
    static Pools* p = new Pools;
    return *p;
}

}

namespace detail {

std::vector<std::thread> start_threads(asio::io_context& io, unsigned n, std::function<void()> on_start, ThreadMaker make)
{
    if (!make)
        make = [](std::function<void()> body) { return std::thread(std::move(body)); };
    std::vector<std::thread> started;
    try {
        for (unsigned i = 0; i < n; ++i) {
            started.push_back(make([&io, on_start] {
                if (on_start)
                    on_start();
                io.run();
            }));
        }
    } catch (std::system_error const& e) {
        // Threads already running would wait on the context for ever; stop them before giving up.
        io.stop();
        for (auto& t : started)
            t.join();
        throw std::system_error(e.code(), "cannot start the runtime's threads (" + std::to_string(started.size()) + " of " + std::to_string(n)
                + " started; the process may be at its limit of threads, see ulimit -u)");
    }
    return started;
}

}

void start() { (void)pools(); }

asio::io_context& context() { return pools().io; }
asio::io_context& blocking_pool() { return pools().blocking; }
asio::io_context& audio_context() { return pools().audio; }
bool on_runtime_thread() { return t_runtime_thread; }

void TaskState::finish(std::exception_ptr fault)
{
    std::vector<std::shared_ptr<Notify>> waiters;
    {
        std::lock_guard lock(m_mutex);
        m_finished = true;
        m_fault = std::move(fault);
        waiters.swap(m_waiters);
    }
    m_done_cv.notify_all();
    for (auto& w : waiters)
        w->try_send(boost::system::error_code {});
}

bool TaskState::finished() const
{
    std::lock_guard lock(m_mutex);
    return m_finished;
}

std::exception_ptr TaskState::fault() const
{
    std::lock_guard lock(m_mutex);
    return m_fault;
}

bool TaskState::wait_for(std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_mutex);
    return m_done_cv.wait_for(lock, limit, [this] { return m_finished; });
}

Task<void> TaskState::join()
{
    auto notify = std::make_shared<Notify>(co_await asio::this_coro::executor, 1);
    {
        std::lock_guard lock(m_mutex);
        if (m_finished)
            co_return;
        m_waiters.push_back(notify);
    }
    co_await notify->async_receive(asio::use_awaitable);
}

void TaskHandle::abort() const
{
    if (!m_state)
        return;
    asio::post(m_state->strand(), [state = m_state] { state->signal().emit(asio::cancellation_type::terminal); });
}

Task<void> TaskHandle::join() const
{
    if (m_state)
        co_await m_state->join();
}

void TaskSet::add(TaskHandle task)
{
    if (!task.valid())
        return;
    std::lock_guard lock(m_mutex);
    if (m_stopped)
        task.abort();
    if (m_tasks.size() >= m_prune_at) {
        std::erase_if(m_tasks, [](TaskHandle const& t) { return t.is_finished(); });
        m_prune_at = std::max<std::size_t>(32, m_tasks.size() * 2);
    }
    m_tasks.push_back(std::move(task));
}

bool TaskSet::stop(std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<TaskHandle> tasks;
    {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
        tasks = m_tasks;
    }
    for (auto const& t : tasks)
        t.abort();
    // A task may start another while it ends; that one is cancelled by add() and waited for here too.
    while (true) {
        for (auto const& t : tasks) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (!t.wait_for(std::max(left, std::chrono::milliseconds(0))))
                return false;
        }
        std::lock_guard lock(m_mutex);
        std::erase_if(m_tasks, [](TaskHandle const& t) { return t.is_finished(); });
        if (m_tasks.empty())
            return true;
        tasks = m_tasks;
    }
}

std::size_t TaskSet::running() const
{
    std::lock_guard lock(m_mutex);
    return std::size_t(std::count_if(m_tasks.begin(), m_tasks.end(), [](TaskHandle const& t) { return !t.is_finished(); }));
}

TaskHandle spawn(Task<void> task) { return spawn_on(context(), std::move(task)); }

TaskHandle spawn_on(asio::io_context& io, Task<void> task)
{
    auto state = std::make_shared<TaskState>(asio::make_strand(io.get_executor()));
    g_live_tasks.fetch_add(1);
    asio::co_spawn(state->strand(), std::move(task),
        asio::bind_cancellation_slot(state->signal().slot(), [state](std::exception_ptr e) {
            // Counted out before the handles hear of the end, so that whoever waited sees the count fall.
            g_live_tasks.fetch_sub(1);
            state->finish(e);
        }));
    return TaskHandle(state);
}

TaskHandle spawn(std::function<Task<void>()> make_task)
{
    auto state = std::make_shared<TaskState>(asio::make_strand(context()));
    g_live_tasks.fetch_add(1);
    asio::co_spawn(
        state->strand(), [make_task = std::move(make_task)]() -> Task<void> { co_await make_task(); },
        asio::bind_cancellation_slot(state->signal().slot(), [state](std::exception_ptr e) {
            // Counted out before the handles hear of the end, so that whoever waited sees the count fall.
            g_live_tasks.fetch_sub(1);
            state->finish(e);
        }));
    return TaskHandle(state);
}

namespace testing {

std::size_t live_tasks() { return g_live_tasks.load(); }

}

Task<void> join_all(std::vector<TaskHandle> const& tasks)
{
    std::exception_ptr cancelled;
    try {
        for (auto const& t : tasks)
            co_await t.join();
        co_return;
    } catch (...) {
        cancelled = std::current_exception();
    }
    // A wait ends early only when the caller is cancelled (with operation_aborted or the channel's own
    // error, depending on where the cancellation met it).
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() == asio::cancellation_type::none)
        std::rethrow_exception(cancelled);
    co_await asio::this_coro::reset_cancellation_state();
    for (auto const& t : tasks)
        t.abort();
    for (auto const& t : tasks)
        co_await t.join();
    std::rethrow_exception(cancelled);
}

Task<void> sleep(std::chrono::steady_clock::duration d)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

std::exception_ptr first_fault(std::exception_ptr fault)
{
    // Bounded: a multiple_exceptions that held itself would otherwise loop.
    for (int depth = 0; fault && depth < 64; ++depth) {
        try {
            std::rethrow_exception(fault);
        } catch (asio::multiple_exceptions const& both) {
            if (!both.first_exception())
                break;
            fault = both.first_exception();
        } catch (...) {
            break;
        }
    }
    return fault;
}

Task<void> throw_if_cancelled()
{
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
}

std::chrono::steady_clock::time_point next_tick(std::chrono::steady_clock::time_point deadline,
    std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration period)
{
    return now > deadline + k_late_tick ? now + period : deadline + period;
}

Task<bool> with_timeout(Task<void> op, std::chrono::steady_clock::duration limit)
{
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
    co_return r.index() == 0;
}

}
