// The two orderly ends of the process: the signal task (SIGTERM, SIGINT or SIGHUP) and the self-check
// thread (test runs with LUMENFOLD_SELFCHECK="1"). Both write the state report selfcheck.json, mark the
// journal clean, set the quitting flag and ask the shell to exit with status 0. The signal task waits
// on the shared runtime; the self-check is a plain thread that sleeps its delay first. Both hold the
// shell: app::Background starts them and ends them before the shell goes.
#pragma once

#include "platform/ax.hpp"
#include "core/state.hpp"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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
// thread inherits the mask and none of them can die of a stop signal's default action. The main thread
// keeps them blocked for good: the toolkit starts the web view's processes from it, and they inherit
// the mask (below). The children this program starts itself reset it (util::spawn_program).
void block_stop_signals();

// Whether a stop signal has reached the process since SignalTask::listen registered for them; known
// from the moment the signal arrives (still pending, or taken), before the signal task has begun the
// stop. Any thread that holds the stop signals blocked, the main thread among them.
bool stop_signal_arrived();

// The signal task: registered for the stop signals by listen(), it waits for the first one on the
// runtime once start() has handed it the shell, and then does on_signal. cancel() (or the destructor)
// drops the registration and waits until the task has ended.
//
// The stop signals are taken by a thread of the task's own ("stop-signals"), which does nothing else;
// every other thread holds them blocked. A terminal's Ctrl+C reaches every process of the program's
// group at once, the web view's processes among them, and the web view's launcher ends the whole
// program when one of its processes dies before it has said its process id. Those processes are
// started from the main thread, so they begin with the stop signals blocked and a Ctrl+C waits in them
// until their start is complete: the pages' processes take the signals again once they load the
// page extension (shell/gtk/page_extension), and WebKit's network process, which loads nothing of
// ours, ends when the program's connection to it closes.
class SignalTask {
public:
    SignalTask() = default;
    ~SignalTask();
    SignalTask(SignalTask const&) = delete;
    SignalTask& operator=(SignalTask const&) = delete;

    // Registers for the stop signals (SIGHUP only when it is not ignored), then starts the thread that
    // takes them. A signal that arrived while they were blocked, or arrives before start(), is kept and
    // handled by start(). A failed registration leaves the signals to their default action, taken by
    // the calling thread; so does a thread that cannot be started.
    void listen();
    // Listens first when listen() has not run; then waits for the first stop signal.
    void start(shell::Shell& app, state::SharedState state);
    void cancel();

    // The registration, which the task shares until it ends.
    struct Signals;

private:
    // Ends the taking thread and waits for it; a signal that comes later stays pending.
    void end_taker();

    std::mutex m_mutex;
    std::shared_ptr<Signals> m_signals;
    runtime::TaskHandle m_task;
    std::thread m_taker;
    std::condition_variable m_taker_cv;
    bool m_taker_ends { false };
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
