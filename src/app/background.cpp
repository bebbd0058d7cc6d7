/*
 * Runs the shell's background work on named threads that share one mutex and one condition
 * variable. Each thread body receives pause() as its sleep, so stop() can wake every sleeper at
 * once by setting m_stopping and notifying. launch() records threads under the mutex. stop()
 * cancels the signal task, takes the thread list under the lock, then wakes and joins the threads
 * outside it. It clears the flag last, so the same Background can start again.
 */
#include "app/background.hpp"

#include "app/watchdog.hpp"
#include "base/util.hpp"

#include <pthread.h>
#include <system_error>

namespace app {

Background::~Background() { stop(); }

bool Background::pause(std::chrono::milliseconds period)
{
    using Clock = std::chrono::steady_clock;
    auto now = Clock::now();
    // A period beyond what the clock can hold is as good as forever.
    auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    // Checking against the remaining room avoids overflowing the time point: a period of
    // milliseconds::max() lands on time_point::max() instead of wrapping.
    auto deadline = period >= room ? Clock::time_point::max() : now + period;
    std::unique_lock lock(m_mutex);
    // The predicate is checked before sleeping and after every wake, so a stop already begun
    // returns true at once; false means the deadline passed.
    return m_cv.wait_until(lock, deadline, [this] { return m_stopping; });
}

template<class Body>
bool Background::launch(char const* name, Body body)
{
    // Holding the mutex while adding keeps launch from racing with stop()'s swap of m_threads.
    std::lock_guard lock(m_mutex);
    try {
        // Constructing the std::thread throws std::system_error when the system refuses it; the
        // vector is then left unchanged.
        auto& thread = m_threads.emplace_back(std::move(body));
        // Named from here, so that the name is there as soon as the thread is.
        ::pthread_setname_np(thread.native_handle(), name);
    } catch (std::system_error const&) {
        return false;
    }
    return true;
}

void Background::start_watchdog(shell::Shell& app, state::SharedState state)
{
    // The shell is captured by reference, so it must outlive this thread; stop() joining before
    // the shell goes is what keeps that true.
    auto body = [this, &app, state = std::move(state)] {
        watchdog::watch(app, state, [this](std::chrono::milliseconds period) { return pause(period); });
    };
    if (!launch("watchdog", std::move(body)))
        util::panic("failed to spawn thread");
}

void Background::start_diag_tick(state::SharedState state)
{
    auto body = [this, state = std::move(state)] {
        watchdog::tick_diagnostics(state, [this](std::chrono::milliseconds period) { return pause(period); });
    };
    (void)launch("diag-tick", std::move(body));
}

void Background::listen_for_signals() { m_signals.listen(); }

void Background::start_signal_task(shell::Shell& app, state::SharedState state) { m_signals.start(app, std::move(state)); }

void Background::start_selfcheck(shell::Shell& app, state::SharedState state, bool hotkey_conflict)
{
    auto body = [this, &app, state = std::move(state), hotkey_conflict] {
        stop::run_selfcheck(app, state, hotkey_conflict, [this](std::chrono::milliseconds period) { return pause(period); });
    };
    if (!launch("selfcheck", std::move(body)))
        util::panic("failed to spawn thread");
}

void Background::stop()
{
    m_signals.cancel();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        // The joins happen outside the lock, since each thread's pause() needs the mutex to see
        // m_stopping.
        threads.swap(m_threads);
    }
    m_cv.notify_all();
    for (auto& t : threads) {
        if (t.joinable())
            t.join();
    }
    std::lock_guard lock(m_mutex);
    m_stopping = false;
}

}
