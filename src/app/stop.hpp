// The two orderly ends of the process: the signal task (SIGTERM or SIGINT) and the self-check thread
// (test runs with LUMENFOLD_SELFCHECK="1"). Both write the state report selfcheck.json, mark the
// journal clean, set the quitting flag and ask the shell to exit with status 0. The signal task waits
// on the shared runtime; the self-check is a plain thread that sleeps its delay first. Both hold the
// shell: app::Background starts them and ends them before the shell goes.
#pragma once

#include "platform/ax.hpp"
#include "core/state.hpp"

#include <chrono>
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

// The signal task: registered for SIGTERM and SIGINT by start(), it waits for either on the runtime and
// then does on_signal. cancel() (or the destructor) drops the registration and waits until it has ended.
class SignalTask {
public:
    SignalTask() = default;
    ~SignalTask();
    SignalTask(SignalTask const&) = delete;
    SignalTask& operator=(SignalTask const&) = delete;

    // Registers before it returns; a failed registration leaves the task out silently.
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
