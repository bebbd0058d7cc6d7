// The background that holds the shell: the watchdog thread, the "diag-tick" thread, the self-check
// thread and the signal task. Set-up starts them through one Background, owned by whoever owns the
// shell (the application's run, or a test); its stop() or destructor ends every one of them and waits
// until it has, so none outlives the shell. The threads sleep on the Background's own condition, so a
// stop ends their waits at once.
#pragma once

#include "app/stop.hpp"
#include "core/state.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace shell {
class Shell;
}

namespace app {

class Background {
public:
    Background() = default;
    // Stops everything.
    ~Background();
    Background(Background const&) = delete;
    Background& operator=(Background const&) = delete;

    // The watchdog (1 s period, ends at the first cycle that finds `quitting` set). A thread that cannot
    // be started is fatal.
    void start_watchdog(shell::Shell& app, state::SharedState state);
    // "diag-tick", while the state's diagnostics are on. A thread that cannot be started is ignored;
    // diagnostics are optional.
    void start_diag_tick(state::SharedState state);
    // The stop signals' registration, from the moment the journal is open; see stop::SignalTask::listen.
    // The signal task's own thread takes the signals from then on.
    void listen_for_signals();
    // The signal task; see stop::SignalTask.
    void start_signal_task(shell::Shell& app, state::SharedState state);
    // The self-check thread; a thread that cannot be started is fatal.
    void start_selfcheck(shell::Shell& app, state::SharedState state, bool hotkey_conflict);

    // Drops the signal registration, ends every thread's wait and joins them all. The Background may
    // start again afterwards.
    void stop();

private:
    // Waits up to `period`; true once stop() has begun.
    bool pause(std::chrono::milliseconds period);
    // Starts `body` on a thread of its own, named `name`; false when the system refused the thread.
    template<class Body>
    bool launch(char const* name, Body body);

    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_stopping { false };
    std::vector<std::thread> m_threads;
    stop::SignalTask m_signals;
};

}
