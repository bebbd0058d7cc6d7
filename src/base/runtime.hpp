// The asynchronous runtime: one io_context driven by a few worker threads for every task and timer, and
// a separate thread pool for blocking work (files, waited-on child processes, slow system calls).
// The runtime is process-wide and starts on first use; it never stops before the process ends.
// It knows nothing of windows: work for the main thread goes through the shell.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

namespace runtime {

namespace asio = boost::asio;
using Executor = asio::io_context::executor_type;
using Strand = asio::strand<Executor>;
template<class T = void>
using Task = asio::awaitable<T>;

// Starts the runtime's threads now rather than on first use. Throws std::system_error, with a message
// that names the thread limit, when they cannot all be started; none is left running then.
void start();
// The io_context of the task runtime, started on first use.
asio::io_context& context();
inline Executor executor() { return context().get_executor(); }
// The context of the live audio path (the capture helper's pipe and the speech worker that streams its
// audio), run by one thread of its own, started with the runtime. That thread polls and runs the
// handlers itself, so a write of the helper wakes it alone: on the shared context the thread that polls
// wakes another to poll in its place before it runs the handler, and the hand-over to the speech
// worker woke the others in turn.
asio::io_context& audio_context();
// The context of the blocking pool (its own threads, apart from the task runtime's).
asio::io_context& blocking_pool();

namespace detail {
using ThreadMaker = std::function<std::thread(std::function<void()>)>;
// Starts n threads that each run on_start and then io.run(). When one cannot be made, the context is
// stopped, those already started are joined, and std::system_error is thrown. `make` stands in for
// std::thread's constructor in tests.
std::vector<std::thread> start_threads(asio::io_context& io, unsigned n, std::function<void()> on_start, ThreadMaker make = nullptr);
}

// True on one of the runtime's worker threads.
bool on_runtime_thread();

// Shared between a running task and its handles: completion, the fault that ended it, and the
// cancellation signal that abort() emits on the task's own strand.
class TaskState {
public:
    explicit TaskState(Strand strand)
        : m_strand(std::move(strand))
    {
    }

    Strand const& strand() const { return m_strand; }
    asio::cancellation_signal& signal() { return m_signal; }

    void finish(std::exception_ptr fault);
    bool finished() const;
    std::exception_ptr fault() const;
    bool wait_for(std::chrono::milliseconds limit) const;
    // Awaitable from any task: resumes once the task has finished.
    Task<void> join();

private:
    Strand m_strand;
    asio::cancellation_signal m_signal;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_done_cv;
    bool m_finished { false };
    std::exception_ptr m_fault;
    std::vector<std::shared_ptr<asio::experimental::concurrent_channel<void(boost::system::error_code)>>> m_waiters;
};

// A handle to a spawned task. Dropping it leaves the task running detached, its fault read by nothing.
class TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<TaskState> state)
        : m_state(std::move(state))
    {
    }

    bool valid() const { return m_state != nullptr; }
    bool is_finished() const { return !m_state || m_state->finished(); }
    // Requests cancellation; the task's pending operation completes with operation_aborted. The signal
    // is posted onto the task's strand, so it is safe from any thread.
    void abort() const;
    // Blocks the calling (non-runtime) thread until the task ends or the limit passes.
    bool wait_for(std::chrono::milliseconds limit) const { return !m_state || m_state->wait_for(limit); }
    Task<void> join() const;
    std::exception_ptr fault() const { return m_state ? m_state->fault() : nullptr; }

private:
    std::shared_ptr<TaskState> m_state;
};

// The tasks one owner keeps, each until it ends: stop() cancels them all and waits until they have
// ended, so that none outlives what it uses (the shell, most often). A task added once the set has
// stopped is cancelled at once. Safe from any thread.
class TaskSet {
public:
    void add(TaskHandle task);
    // Cancels every task, and any added from now on, then waits until all have ended or the limit has
    // passed; true when all have. Called from a thread that is not a runtime thread.
    bool stop(std::chrono::milliseconds limit);
    // The tasks that have not ended yet.
    std::size_t running() const;

private:
    mutable std::mutex m_mutex;
    std::vector<TaskHandle> m_tasks;
    // Ended tasks are dropped when the list reaches this size, which then doubles from what is left.
    std::size_t m_prune_at { 32 };
    bool m_stopped { false };
};

// An exception that escapes a spawned task ends it, and only its handle reports the fault, so the
// handle must be kept: the owner joins it (or reads fault()), or the task is started through
// health::spawn_guarded, whose guard journals the fault instead.
[[nodiscard]] TaskHandle spawn(Task<void> task);
[[nodiscard]] TaskHandle spawn(std::function<Task<void>()> make_task);
// As spawn, on another of the runtime's contexts (audio_context()).
[[nodiscard]] TaskHandle spawn_on(asio::io_context& io, Task<void> task);

// Awaits every task. A caller cancelled meanwhile cancels them all and still waits until they have ended
// before it ends itself, so that none outlives it.
Task<void> join_all(std::vector<TaskHandle> const& tasks);

// A one-shot wake-up that any thread may fire and one task awaits; firing before the wait is kept.
using Notify = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Runs a blocking function on the blocking pool and resumes the caller with its result; an exception
// thrown by the function is rethrown in the caller. Cancelling the caller abandons the job's result
// (the job itself runs to its end) and throws operation_aborted.
template<class F>
auto spawn_blocking(F f) -> Task<std::invoke_result_t<F>>
{
    using R = std::invoke_result_t<F>;
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    auto done = std::make_shared<Notify>(co_await asio::this_coro::executor, 1);
    asio::post(blocking_pool(), [f = std::move(f), promise, done]() mutable {
        try {
            if constexpr (std::is_void_v<R>) {
                f();
                promise->set_value();
            } else {
                promise->set_value(f());
            }
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
        done->try_send(boost::system::error_code {});
    });
    co_await done->async_receive(asio::use_awaitable);
    co_return future.get();
}

// Sleeps for a duration on the task's executor.
Task<void> sleep(std::chrono::steady_clock::duration d);

// A completion handler marked as the continuation of the task that started the operation: an
// operation that completes at once (a socket write the kernel took whole) queues it on the starting
// thread instead of waking another runtime thread to resume the task. Everything else about the
// handler (its executor, allocator and cancellation slot) is the wrapped one's.
template<class Handler>
struct ContinuationHandler {
    Handler inner;
    template<class... Args>
    void operator()(Args&&... args) { std::move(inner)(std::forward<Args>(args)...); }
    friend bool asio_handler_is_continuation(ContinuationHandler*) { return true; }
};

// Awaits `start(handler)` as a continuation of the calling task; the result is the tuple of the
// completion's arguments, as with asio::as_tuple.
template<class Signature, class Start>
auto continue_with(Start start)
{
    auto token = asio::as_tuple(asio::use_awaitable);
    return asio::async_initiate<decltype(token), Signature>(
        [start = std::move(start)](auto handler) mutable {
            start(ContinuationHandler<std::decay_t<decltype(handler)>> { std::move(handler) });
        },
        token);
}

// The fault an awaited `||` or `&&` reports when both of its branches ended in one (that of the branch
// that ended first, however deeply such operators nest); any other fault unchanged.
std::exception_ptr first_fault(std::exception_ptr fault);

// Ends the calling task with operation_aborted when it has been cancelled. Awaited operations report an
// abort as a value; a task that must not run on as if the operation had merely ended checks here.
Task<void> throw_if_cancelled();

// A tick this late (or later) moves the following ticks back rather than firing them in a burst.
inline constexpr auto k_late_tick = std::chrono::milliseconds(5);
// The next deadline of a periodic timer that does not make up missed ticks.
std::chrono::steady_clock::time_point next_tick(std::chrono::steady_clock::time_point deadline,
    std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration period);

// Runs an operation with a time limit: nullopt when the limit passed first (the operation is then
// cancelled), its value otherwise. For void operations the result is a bool: true when it completed.
template<class T>
Task<std::optional<T>> with_timeout(Task<T> op, std::chrono::steady_clock::duration limit)
{
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
    if (r.index() == 0)
        co_return std::move(std::get<0>(r));
    co_return std::nullopt;
}
Task<bool> with_timeout(Task<void> op, std::chrono::steady_clock::duration limit);

// Runs a task to its end from a thread that is not a runtime thread and returns its value or rethrows
// its fault. For tests and for synchronous callers outside the runtime.
template<class T>
T block_on(Task<T> task)
{
    std::promise<T> promise;
    auto future = promise.get_future();
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(asio::make_strand(context()), std::move(task), [&promise](std::exception_ptr e) {
            if (e)
                promise.set_exception(e);
            else
                promise.set_value();
        });
    } else {
        asio::co_spawn(asio::make_strand(context()), std::move(task), [&promise](std::exception_ptr e, T value) {
            if (e)
                promise.set_exception(e);
            else
                promise.set_value(std::move(value));
        });
    }
    return future.get();
}

}

template<template<class, class> class Associator, class Handler, class DefaultCandidate>
struct boost::asio::associator<Associator, runtime::ContinuationHandler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
    static auto get(runtime::ContinuationHandler<Handler> const& h) noexcept { return Associator<Handler, DefaultCandidate>::get(h.inner); }
    static auto get(runtime::ContinuationHandler<Handler> const& h, DefaultCandidate const& c) noexcept
    {
        return Associator<Handler, DefaultCandidate>::get(h.inner, c);
    }
};
