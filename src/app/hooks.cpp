/*
 * Turns environment switches into test runs: from_env reads five on/off switches and an optional
 * cycle count, and start spawns one detached task per requested run through health::spawn_guarded,
 * with no heartbeat. The tasks reach the wisp only through the state's wisp_trigger and wisp_hide
 * links, and they wait by the copied timings.hooks values. The share probe pairs a control window
 * built on the main thread with a task that paints it, shows the card, and then undoes both.
 */
#include "app/hooks.hpp"

#include "listening/audio.hpp"
#include "core/health.hpp"
#include "core/journal.hpp"
#include "overlays/overlays.hpp"
#include "sessions/sessions.hpp"
#include "shell/shell.hpp"
#include "shortcuts/hotkeys.hpp"
#include "base/util.hpp"

#include <limits>
#include <mutex>

namespace hooks {

using util::json;

std::optional<std::uint32_t> parse_cycles(std::optional<std::string> const& text)
{
    if (!text)
        return std::nullopt;
    // The parsed value may be wider than 32 bits, so "4294967296" gives nullopt while "+7" gives
    // 7.
    auto value = util::parse_plus_digits(*text);
    if (!value || *value > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    return std::uint32_t(*value);
}

Switches Switches::from_env()
{
    Switches s;
    s.hotkey_conflict = util::env_switch("LUMENFOLD_HOTKEY_CONFLICT");
    s.autofixture = util::env_switch("LUMENFOLD_AUTOFIXTURE");
    s.selfcheck_wisp = util::env_switch("LUMENFOLD_SELFCHECK_WISP");
    s.share_probe = util::env_switch("LUMENFOLD_SHARE_PROBE");
    s.autolisten = util::env_switch("LUMENFOLD_AUTOLISTEN");
    s.cycles = parse_cycles(util::env_text("LUMENFOLD_SELFCHECK_CYCLES"));
    return s;
}

bool hotkey_conflict_test(shell::Shell& app, state::AppState& state)
{
    // The wisp's own combination, which the shortcut table has registered already; a grab that
    // succeeds stays in place with nothing to do when pressed.
    bool detected = !app.register_shortcut(hotkeys::shortcut_for("KeyG"), [](shell::Shortcut const&, shell::KeyEdge) { });
    state.journal->event("hotkey_conflict_test", json { { "detected", detected } });
    return detected;
}

runtime::Task<void> autofixture_task(shell::Shell& app, state::SharedState state)
{
    // A failed fixture start is only printed; the session that start() opened stays as it is.
    auto started = co_await audio::start_fixture(app, state);
    if (!started)
        util::say("[autofixture] " + started.error().message + "\n");
}

runtime::Task<void> autolisten_task(shell::Shell& app, state::SharedState state)
{
    // A failed start is dropped: the session stays active and capture stays stopped.
    (void)co_await audio::start_live(app, state, "mix");
}

runtime::Task<void> selfcheck_wisp_task(shell::Shell& app, state::SharedState state)
{
    co_await runtime::sleep(state->timings.hooks.wisp_delay);
    co_await state::call_link(state->links.wisp_trigger, state::finished, app, state, false);
}

void build_share_window(shell::Shell& app)
{
    if (auto built = app.build_window(share_window_config()); !built)
        util::say("[share-probe] control window: " + built.error().message + "\n");
}

runtime::Task<void> share_probe_task(shell::Shell& app, state::SharedState state)
{
    // Every wait of the probe goes through this one clock, unlike the cycles task, which uses
    // runtime::sleep.
    auto const t = state->timings.hooks;
    auto const& clock = runtime::clock_or_real(t.clock);
    co_await clock.sleep(t.probe_start);

    // With no "share-ctl" window, for example because building it failed, the painting is skipped
    // but the events and the card still run.
    if (auto w = app.window("share-ctl")) {
        (void)w->show();
        // Four paints, each followed by probe_step, so a probe_step of 100 ms means 400 ms pass
        // before "on" is emitted.
        for (int i = 0; i < 4; ++i) {
            (void)w->eval(std::string(k_probe_script));
            co_await clock.sleep(t.probe_step);
        }
    }
    app.emit("share_probe", json { { "on", true } });
    co_await clock.sleep(t.probe_step);

    overlays::show_answer(app, *state);
    state->journal->event("share_probe", json { { "phase", "show" } });
    co_await clock.sleep(t.probe_show);

    app.emit("share_probe", json { { "on", false } });
    // The window is looked up again and closed only if it still exists.
    if (auto w = app.window("share-ctl"))
        (void)w->close();
    overlays::hide_answer(app, *state);
    state->journal->event("share_probe", json { { "phase", "hide" } });
}

runtime::Task<void> cycles_task(shell::Shell& app, state::SharedState state, std::uint32_t count)
{
    auto const t = state->timings.hooks;
    // A count of 0 does nothing. Each cycle waits for the trigger to finish, keeps the wisp shown
    // for cycle_shown, calls hide without waiting on it, and pauses for cycle_gap.
    for (std::uint32_t i = 0; i < count; ++i) {
        co_await state::call_link(state->links.wisp_trigger, state::finished, app, state, false);
        co_await runtime::sleep(t.cycle_shown);
        state::call_link(state->links.wisp_hide, state::do_nothing, app, state);
        co_await runtime::sleep(t.cycle_gap);
    }
}

void start(shell::Shell& app, state::SharedState const& state, Switches const& switches)
{
    if (switches.autofixture) {
        // The session is started on the main thread before the task is spawned, so the capture
        // task finds it active.
        sessions::start(*state);
        health::spawn_guarded(state, "hooks", autofixture_task(app, state), health::Beat::No);
    }
    if (switches.selfcheck_wisp)
        health::spawn_guarded(state, "hooks", selfcheck_wisp_task(app, state), health::Beat::No);
    if (switches.share_probe) {
        build_share_window(app);
        health::spawn_guarded(state, "hooks", share_probe_task(app, state), health::Beat::No);
    }
    if (switches.autolisten) {
        sessions::start(*state);
        health::spawn_guarded(state, "hooks", autolisten_task(app, state), health::Beat::No);
    }
    // A parsed count of 0 still spawns a task, and that task returns at once.
    if (switches.cycles)
        health::spawn_guarded(state, "hooks", cycles_task(app, state, *switches.cycles), health::Beat::No);
}

}
