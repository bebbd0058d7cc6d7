// Switches that let a build be exercised without its user interface: a second grab of the wisp
// shortcut, a session that starts by itself on the fixture recording or on live audio, wisp triggers
// once or in trigger/hide cycles, and a probe that shows whether the overlays stay out of a screen
// share. The setup hook reads the switches once and starts what they ask for; the session start, the
// conflict test and the control window run on the main thread inside the hook, everything else in
// detached tasks on the shared runtime. Nothing else in the program starts them.
#pragma once

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "core/state.hpp"
#include "core/timings.hpp"
#include "shell/shell.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace hooks {

using namespace std::chrono_literals;

// Replaces the control window's page by one block of #ff00aa that fills it.
inline constexpr std::string_view k_probe_script = "document.body.innerHTML =\n"
                                                   "                            "
                                                   "'<div style=\"position:fixed;inset:0;background:#ff00aa\"></div>';";

// The probe's control window, hidden until the probe shows it.
inline shell::WindowConfig share_window_config()
{
    shell::WindowConfig c;
    c.label = "share-ctl";
    c.page = "index.html";
    c.title = "Orvenna control";
    c.size = { 220, 120 };
    c.position = shell::LogicalPosition { 40, 40 };
    c.resizable = false;
    c.visible = false;
    c.decorations = false;
    c.always_on_top = true;
    c.focused = false;
    return c;
}

// What the environment asks for, read once by the setup hook. A switch counts only when its value is
// exactly "1".
struct Switches {
    bool hotkey_conflict { false };
    bool autofixture { false };
    bool selfcheck_wisp { false };
    bool share_probe { false };
    bool autolisten { false };
    std::optional<std::uint32_t> cycles;

    static Switches from_env();
};

// LUMENFOLD_SELFCHECK_CYCLES: decimal digits with at most one leading "+", within 32 bits unsigned;
// anything else (empty, signed, fractional, too large) asks for nothing.
std::optional<std::uint32_t> parse_cycles(std::optional<std::string> const& text);

// The hooks wait as the state's timings.hooks says (hooks::Timing, in core/timings.hpp).

// Registers Control+Alt+G once more, with no action. True (a conflict) when the shell refuses it
// for any reason; journals "hotkey_conflict_test" {detected}. Main thread.
bool hotkey_conflict_test(shell::Shell& app, state::AppState& state);

// Starts what the switches ask for, in this order: auto-fixture, self-check wisp, share probe,
// auto-listen, trigger/hide cycles. The conflict test is not among them: the setup hook runs it earlier.
// The wisp is driven through the state's wisp_trigger and wisp_hide links; an empty one does nothing.
// Main thread.
void start(shell::Shell& app, state::SharedState const& state, Switches const& switches);

// The parts, for callers and tests that want one of them alone.
runtime::Task<void> autofixture_task(shell::Shell& app, state::SharedState state);
runtime::Task<void> autolisten_task(shell::Shell& app, state::SharedState state);
runtime::Task<void> selfcheck_wisp_task(shell::Shell& app, state::SharedState state);
// Builds the control window "share-ctl"; a failure is printed and the probe goes on without it.
void build_share_window(shell::Shell& app);
runtime::Task<void> share_probe_task(shell::Shell& app, state::SharedState state);
runtime::Task<void> cycles_task(shell::Shell& app, state::SharedState state, std::uint32_t count);

}
