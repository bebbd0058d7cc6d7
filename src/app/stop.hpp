// The two orderly ends of the process: the signal task (SIGTERM, SIGINT or SIGHUP) and the self-check
// thread (test runs with LUMENFOLD_SELFCHECK="1"). Both write the state report selfcheck.json, mark the
// journal clean, set the quitting flag and ask the shell to exit with status 0. The signal task waits
// on the shared runtime; the self-check is a plain thread that sleeps its delay first. Both hold the
// shell: app::Background starts them and ends them before the shell goes.
#pragma once

#include "platform/ax.hpp"
#include "core/state.hpp"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {
class Shell;
}

namespace stop {

using json = nlohmann::json;

inline constexpr std::chrono::milliseconds k_default_selfcheck_delay { 2500 };

// The signals that end the run in order: SIGTERM (the GTK shell raises it too when the display is
// lost), SIGINT and SIGHUP (the terminal or the desktop session went away). A hang-up that was ignored
// when the process started (`nohup`) stays ignored.
inline constexpr int k_stop_signals[] = { SIGTERM, SIGINT, SIGHUP };

// Blocks the stop signals in the calling thread. Called before any other thread exists, so that every
// thread inherits the mask and none of them can die of a stop signal's default action; children reset
// it (util::spawn_program).
void block_stop_signals();

// Whether a stop signal has reached the process since SignalTask::listen registered for them; known
// from the moment the signal arrives, before the signal task has begun the stop. Any thread.
bool stop_signal_arrived();

// The signal task: registered for the stop signals by listen(), it waits for the first one on the
// runtime once start() has handed it the shell, and then does on_signal. cancel() (or the destructor)
// drops the registration and waits until the task has ended.
class SignalTask {
public:
    SignalTask() = default;
    ~SignalTask();
    SignalTask(SignalTask const&) = delete;
    SignalTask& operator=(SignalTask const&) = delete;

    // Registers for the stop signals (SIGHUP only when it is not ignored), then unblocks them in the
    // calling thread, which from then on takes them. A signal that arrived while they were blocked, or arrives before start(), is kept and handled
    // by start(). A failed registration leaves the signals to their default action.
    void listen();
    // Listens first when listen() has not run; then waits for the first stop signal.
    void start(shell::Shell& app, state::SharedState state);
    void cancel();

    // The registration, which the task shares until it ends.
    struct Signals;

private:
    std::mutex m_mutex;
    std::shared_ptr<Signals> m_signals;
    runtime::TaskHandle m_task;
};
// What a signal does: the running session's transcript and questions written, the report, the clean
// mark, the quitting flag and the exit.
void on_signal(shell::Shell& app, state::AppState& state);
// The self-check thread's body: waits its delay through `pause` (true: the owner ends the thread
// first), then finishes the session, writes the long report and stops the application.
void run_selfcheck(shell::Shell& app, state::SharedState state, bool hotkey_conflict, std::function<bool(std::chrono::milliseconds)> const& pause);

// LUMENFOLD_SELFCHECK_DELAY_MS as an unsigned decimal (a leading "+" allowed), else 2500 ms.
std::chrono::milliseconds selfcheck_delay(std::optional<std::string> const& text);
// Lines of the journal text that contain "kind":"question" exactly.
std::uint64_t count_question_lines(std::string_view journal_text);

// The reports of the two writers.
json signal_report(shell::Shell& app, state::AppState& state);
json selfcheck_report(shell::Shell& app, state::AppState& state, bool hotkey_conflict, std::vector<std::string> transcript,
    wisp::WispState const& wisp, ax::CaretSnapshot const& caret);
// Writes selfcheck.json.tmp and renames it over selfcheck.json; failures ignored.
void write_report(std::filesystem::path const& data_dir, json const& report);

}
