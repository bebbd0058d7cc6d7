#include "base/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>

#include <algorithm>
#include <thread>
#include <vector>

namespace runtime {

namespace {

thread_local bool t_runtime_thread = false;

struct Pools {
    asio::io_context io;
    asio::executor_work_guard<Executor> guard { io.get_executor() };
    asio::thread_pool blocking { 8 };
    std::vector<std::thread> workers;

    Pools()
    {
        unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
        for (unsigned i = 0; i < n; ++i) {
            workers.emplace_back([this] {
                t_runtime_thread = true;
                io.run();
            });
            // The runtime lives as long as the process; its threads are never joined.
            workers.back().detach();
        }
    }
};

Pools& pools()
{
    // Deliberately leaked: tasks may still run while static destructors do, and exit() must not wait.
    static Pools* p = new Pools;
    return *p;
}

}

asio::io_context& context() { return pools().io; }
asio::thread_pool& blocking_pool() { return pools().blocking; }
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

TaskHandle spawn(Task<void> task)
{
    auto state = std::make_shared<TaskState>(asio::make_strand(context()));
    asio::co_spawn(state->strand(), std::move(task),
        asio::bind_cancellation_slot(state->signal().slot(), [state](std::exception_ptr e) { state->finish(e); }));
    return TaskHandle(state);
}

TaskHandle spawn(std::function<Task<void>()> make_task)
{
    auto state = std::make_shared<TaskState>(asio::make_strand(context()));
    asio::co_spawn(
        state->strand(), [make_task = std::move(make_task)]() -> Task<void> { co_await make_task(); },
        asio::bind_cancellation_slot(state->signal().slot(), [state](std::exception_ptr e) { state->finish(e); }));
    return TaskHandle(state);
}

Task<void> sleep(std::chrono::steady_clock::duration d)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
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
