// The twenty global Control+Option shortcuts and what they do: the table registered once by the setup
// hook, the tracing every callback shares, and the actions themselves (the card moved by the arrows
// with a timed repeat while held, the scale steps, think mode, the settings and typed-question
// shortcuts, the fixture task, and the hand-overs to the other features).
// Callbacks arrive on the main thread and return quickly: anything that waits runs as a task on the
// shared runtime. What the shortcuts keep between key edges (the arrows' held flags and their repeat
// task, the newest fixture start) is the state's `keys`. A row whose feature sits above this module
// calls that feature's link in the state (⌃⌥K: Links::diag_window); while the link is empty the row
// journals "hotkey_pending" {action} and does nothing else.
#pragma once

#include "base/runtime.hpp"
#include "core/state.hpp"
#include "core/timings.hpp"
#include "shell/shell.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hotkeys {

using namespace std::chrono_literals;

// An action of one shortcut; it gets both edges and decides itself which one it acts on.
using Action = std::function<void(shell::Shell&, state::SharedState const&, shell::KeyEdge)>;

// One row of the table: the label the user sees, the key's UI Events code, and the action.
struct Row {
    std::string_view label;
    std::string_view code;
    Action action;
};

// The twenty rows in registration order.
std::vector<Row> const& table();

// Control+Option and the key.
shell::Shortcut shortcut_for(std::string_view code);
// How records name a combination.
std::string shortcut_text(shell::Shortcut const& shortcut);

// Registers the twenty rows in table order, reporting each refusal ("[hotkeys] registration failed: "
// on stderr, journal and diagnostics "hotkey_failed") and going on with the next, then drops any
// Escape binding (the wisp binds Escape while it shows). Main thread, from the setup hook. (`register` is a C++ keyword.)
void register_shortcuts(shell::Shell& app, state::SharedState const& state);

// Wraps an action into the shell's callback: a diagnostics "hotkey" {down, shortcut} for every edge,
// then the action with the edge.
shell::ShortcutCallback traced(shell::Shell& app, state::SharedState state, Action action);

// Arrow movement ----------------------------------------------------------------------------------

// Directions 0 left, 1 right, 2 up, 3 down (the state's keys.held); points per step.
inline constexpr double k_step = 24;
inline constexpr std::uint32_t k_repeat_limit = 200;

// The repeat waits as the state's timings.hotkeys says (hotkeys::Timing, in core/timings.hpp).

// Press: the held flag set and one step at once, then the repeat task started unless one runs.
// Release: only the flag cleared; the repeat task notices.
void nudge(shell::Shell& app, state::SharedState const& state, std::uint8_t direction, bool down);

// Scale and think mode ----------------------------------------------------------------------------

// The scale moved by delta (clamped to [0.7, 1.6], two decimals; not finite: 1.0), saved, applied to
// the card, journaled and sent as "settings" to the card, even when the clamp left it unchanged.
void adjust_scale(shell::Shell& app, state::AppState& state, double delta);
// Think mode flipped, saved, journaled, sent as "settings", and announced in the wisp's notice.
void toggle_think(shell::Shell& app, state::SharedState const& state);

inline constexpr char k_think_on[] = "Think mode on — answers take a few seconds longer.";
inline constexpr char k_think_off[] = "Think mode off — back to the fastest answers.";
inline constexpr std::chrono::milliseconds k_think_notice { 2500 };

// The other actions, by shortcut ------------------------------------------------------------------

// ⌃⌥S: the card brought up without the focus, made clickable, and its settings panel toggled.
void open_settings(shell::Shell& app, state::AppState& state);
// ⌃⌥I: the card interactive, and "manual" {active: true} to every window.
void type_question(shell::Shell& app, state::AppState& state);
// ⌃⌥X: the wisp and the card hidden.
void hide_all(shell::Shell& app, state::SharedState const& state);
// ⌃⌥F: plays the fixture through the pipeline. A start that fails is printed behind "[fixture] " and
// shown on the card, and leaves the listening flag alone.
runtime::Task<void> fixture_task(shell::Shell& app, state::SharedState state);

// Journals "hotkey_pending" {action}: what a shortcut whose link is empty would have started.
void pending(state::AppState& state, std::string_view action);

namespace testing {

// Waits for the state's repeat task and newest fixture start to end, then clears its keys.
void reset(state::AppState& state);

}

}
