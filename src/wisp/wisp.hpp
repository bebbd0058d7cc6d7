// The wisp: a line of suggested code drawn at the text caret of the application the user types in, or
// a short notice near the pointer. Every operation follows one pattern: change the WispState record
// (AppState::wisp) under its lock, release the lock, emit "wisp" with the payload built from a copy,
// then place or hide the window. The trigger anchors a new wisp and starts two tasks, the suggestion
// (which asks the code model through the answer engine) and the watcher (which follows the typing);
// the wisp generation (AppState::wisp_gen) decides every race between them, notices and hand-offs.
// What the wisp keeps for itself (the window's anchor, the count of its running tasks, which tests
// wait on) is AppState::wisp_work; the caret lookup is the accessibility worker's unless the state's
// caret_lookup link gives another. The features below reach the wisp through the state's links.
// Every function here may be called from any thread; window work hops to the main thread, caret
// lookups run on the blocking pool, and the tasks run on the shared runtime.
#pragma once

#include "base/runtime.hpp"
#include "core/state.hpp"
#include "core/timings.hpp"
#include "core/wisp_state.hpp"
#include "platform/ax.hpp"
#include "shell/shell.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace wisp {

inline constexpr double k_width = 640;
inline constexpr double k_min_height = 40;
inline constexpr double k_min_width = 40;
// Payload defaults for a record that has no font values yet.
inline constexpr double k_default_font_size = 13;
inline constexpr double k_default_line_height = 19;
inline constexpr char k_default_font_family[] = "Menlo, SFMono-Regular, monospace";
// The font family of a notice, and of a caret whose application has no profile.
inline constexpr char k_plain_font_family[] = "Menlo, monospace";
inline constexpr std::size_t k_hint_chars = 200;

inline constexpr char k_no_caret_notice[] = "No caret here — anchored at the pointer";
inline constexpr char k_no_access_notice[] = "Accessibility is off — anchored at the pointer";
inline constexpr char k_switched_on_notice[] = "Accessibility turned on — editors now share their caret";

// ---- State and display ----

// The part of the suggestion not typed yet: "" for an empty suggestion, the rest when the suggestion
// begins with the typed text (bytes of the UTF-8 forms), nothing when the typing has diverged.
std::optional<std::string> remaining_suffix(std::string_view suggestion, std::string_view typed);

// The "wisp" payload of a record, keys in the page's order.
nlohmann::ordered_json payload(WispState const& state);

// Emits "wisp" with the current record to every window.
void emit_state(shell::Shell& app, state::AppState& state);

// Places the wisp window's top-left corner at (x, y), sizes it for a few lines of this height, brings
// it to the front without the focus, lets clicks through, and binds Escape to hiding it.
void show(shell::Shell& app, state::SharedState const& state, double x, double y, double line_height);

// Hides the wisp (the record keeps its anchor and fonts), emits, and unbinds Escape.
void hide(shell::Shell& app, state::SharedState const& state);

// Shows a notice (its first 200 characters) near the pointer and hides it after the duration, unless a
// newer trigger, notice or hand-off took the wisp over meanwhile.
void show_hint(shell::Shell& app, state::SharedState const& state, std::string const& text, std::chrono::milliseconds duration);

// Bare Escape bound to hiding the wisp, and unbound again: once per shown wisp, however often it is
// placed, and once per hide, when it was bound. Failures are printed behind "[hotkeys] ".
void enable_escape(shell::Shell& app, state::SharedState const& state);
void disable_escape(shell::Shell& app);

// ---- Trigger, suggestion, watcher, hand-off ----

// Starts a new wisp: hides the old one, finds the caret (one retry after 150 ms), anchors at the caret
// or the pointer, shows the window, then starts the suggestion task and the watcher without waiting
// for them. Never fails. Must run on the runtime.
runtime::Task<void> trigger(shell::Shell& app, state::SharedState state, bool automatic);

// The code of a finished answer shown as the suggestion at the current caret. A caret that cannot be
// found shows nothing. Starts no watcher, so what remains does not shrink while the user types.
runtime::Task<void> show_code(shell::Shell& app, state::SharedState state, std::string code);

// Follows the caret of generation `gen` every 120 ms until the wisp is hidden, replaced, typed in full,
// diverged from, left or edited before its anchor.
runtime::Task<void> watch(shell::Shell& app, state::SharedState state, std::uint64_t gen);

// What the suggestion task needs from the trigger.
struct SuggestionInput {
    std::uint64_t gen { 0 };
    std::chrono::steady_clock::time_point trigger_start;
    std::string editor;
    std::string language;
    std::string before;
    std::string after;
    std::string context;
    std::optional<state::ScreenTask> screen;
};

// Asks the code model for the completion and draws it, unless the wisp moved on meanwhile.
runtime::Task<void> suggest(shell::Shell& app, state::SharedState state, SuggestionInput input);

// Applies a finished suggestion (or its failure message) to the wisp of generation `gen`, fits the
// window to the lines, emits and records "wisp_paint". Does nothing when the wisp moved on.
void apply_suggestion(shell::Shell& app, state::SharedState const& state, std::uint64_t gen,
    std::chrono::steady_clock::time_point trigger_start, util::Result<std::string> const& outcome);

// The window's height for n lines of this line height on a monitor this many points high (none: the
// monitor is unknown).
double suggestion_height(double line_height, std::size_t lines, std::optional<double> monitor_height);
// The height wisp_resize gives a content height on a monitor this many points high.
double resize_height(double content_height, std::optional<double> monitor_height);

// ---- Commands ----

// trigger_wisp: spawns the trigger and answers at once.
void cmd_trigger(shell::Shell& app, state::SharedState const& state);
// hide_wisp.
void cmd_hide(shell::Shell& app, state::SharedState const& state);
// hide_all: the wisp, then the card.
void cmd_hide_all(shell::Shell& app, state::SharedState const& state);
// What the wisp page reports of its content: its height and width in points (no width: the full
// width), its corner radius and its colour.
struct ContentBox {
    double height { 0 };
    std::optional<double> width;
    double radius { 0 };
    std::string background;
};
// wisp_resize: fits the window to the page's content and keeps it off the card, from where it was last
// placed.
void cmd_resize(shell::Shell& app, state::AppState& state, ContentBox const& box);

// The trigger and the watcher wait as the state's timings.wisp says (wisp::Timing, in core/timings.hpp).

}
