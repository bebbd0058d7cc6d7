/*
 * Registers a fixed table of Control+Alt global shortcuts with the shell and runs one action per
 * key edge. Each row's action is wrapped by traced, which records a diag "hotkey" event for both
 * press and release before the action decides what to do with the edge. Arrow rows record what is
 * held in state->keys and start at most one repeat coroutine that keeps moving the answer card.
 * keys.mutex guards held, repeating, task and fixture, and testing::reset waits for both tasks
 * before clearing them.
 */
#include "shortcuts/hotkeys.hpp"

#include "answer/event.hpp"
#include "answer/run.hpp"
#include "answer/screen.hpp"
#include "core/diag.hpp"
#include "core/health.hpp"
#include "core/journal.hpp"
#include "core/settings.hpp"
#include "listening/audio.hpp"
#include "overlays/hover.hpp"
#include "overlays/overlays.hpp"
#include "sessions/sessions.hpp"
#include "wisp/wisp.hpp"

#include <cmath>
#include <cstdio>

namespace hotkeys {

using util::json;

namespace {


// Writes the text as is, with no newline of its own, so every caller appends "\n".
void say(std::string const& text) { std::fputs(text.c_str(), stderr); }

bool pressed(shell::KeyEdge edge) { return edge == shell::KeyEdge::Pressed; }

// Most rows act on the press alone; the release is traced and then ignored.
Action on_press(std::function<void(shell::Shell&, state::SharedState const&)> body)
{
    // The release edge never reaches body: this wrapper drops it.
    return [body = std::move(body)](shell::Shell& app, state::SharedState const& state, shell::KeyEdge edge) {
        if (pressed(edge))
            body(app, state);
    };
}

Action arrow(std::uint8_t direction)
{
    // Both edges go to nudge, the press as down=true and the release as down=false, so a released
    // arrow clears its held flag.
    return [direction](shell::Shell& app, state::SharedState const& state, shell::KeyEdge edge) { nudge(app, state, direction, pressed(edge)); };
}

// A row that calls the link of a feature above this one; while the link is empty, the press journals
// "hotkey_pending" {action}.
Action linked(state::Links::Action state::Links::*link, std::string_view action)
{
    // The member pointer picks which field of state->links is called; the lambda is what call_link
    // runs in its place.
    return on_press([link, action](shell::Shell& app, state::SharedState const& state) {
        state::call_link(state->links.*link, [&] { pending(*state, action); }, app, state);
    });
}

// Keeps the newest fixture start, so that a test can wait for it.
void start_fixture(shell::Shell& app, state::SharedState const& state)
{
    // The handle is added to state->tasks before it replaces keys.fixture, so a fixture started
    // earlier is still tracked there after it is no longer the newest.
    auto handle = runtime::spawn(fixture_task(app, state));
    state->tasks.add(handle);
    std::lock_guard lock(state->keys.mutex);
    state->keys.fixture = std::move(handle);
}

void deeper_answer(shell::Shell& app, state::SharedState const& state)
{
    // This beats the "llm" health entry itself before spawning, where screen help and the pin row
    // pass Beat::No instead.
    state->health->beat("llm");
    health::spawn_guarded(state, "llm", llm::ask_deeper(app, state));
}

void screen_help(shell::Shell& app, state::SharedState const& state)
{
    state->journal->event("help_start", json { { "via", "hotkey" } });
    // The task reports its own failures in the card and the journal; the guard catches what escapes it.
    health::spawn_guarded(state, "llm", llm::screen_help(app, state), health::Beat::No);
}

// Indexed by direction: 0 left (-x), 1 right (+x), 2 up (-y), 3 down (+y), matching the arrow
// rows; direction 2 gives (0, -k_step).
constexpr double k_steps[4][2] = { { -k_step, 0 }, { k_step, 0 }, { 0, -k_step }, { 0, k_step } };

// The repeat of the held arrows: after the first delay, a step every interval by the sum of what is
// held, until nothing is held or the step limit is reached.
runtime::Task<void> repeat_task(shell::Shell& app, state::SharedState state)
{
    // The timings are copied once, so a change made while the keys are held takes effect only with
    // the next task.
    auto const t = state->timings.hotkeys;
    auto& keys = state->keys;
    co_await runtime::sleep(t.repeat_delay);
    for (std::uint32_t step = 0; step < k_repeat_limit; ++step) {
        double dx = 0;
        double dy = 0;
        {
            std::lock_guard lock(keys.mutex);
            auto const& h = keys.held;
            if (!h[0] && !h[1] && !h[2] && !h[3]) {
                // Clearing repeating under the lock lets the next arrow press spawn a new task.
                keys.repeating = false;
                co_return;
            }
            // Opposite arrows cancel: with h = {true, false, false, true}, dx = -k_step and dy =
            // +k_step, a diagonal step; left and right together give dx = 0 but the loop keeps
            // running.
            dx = k_step * (int(h[1]) - int(h[0]));
            dy = k_step * (int(h[3]) - int(h[2]));
        }
        // The step is computed under keys.mutex and applied after the lock is released.
        overlays::move_answer(app, *state, dx, dy);
        co_await runtime::sleep(t.repeat_every);
    }
    // A key held this long stops moving the card; a new press starts it again.
    std::lock_guard lock(keys.mutex);
    // The held flags are cleared so a later release has nothing left to undo, and repeating is
    // cleared so a new press can start a fresh task.
    keys.held = {};
    keys.repeating = false;
}

settings::Settings update_settings(state::AppState& state, std::function<void(settings::Settings&)> const& change)
{
    // The change runs inside settings.with, and the updated settings are returned by value, so
    // callers act on that snapshot.
    return state.settings.with([&](settings::Settings& s) {
        change(s);
        return s;
    });
}

std::vector<Row> build_table()
{
    // Each row gives the text shown for the shortcut, the UI Events code, and the action;
    // shortcut_for adds the Control and Alt modifiers to the code.
    return {
        { "⌃⌥G", "KeyG", on_press([](shell::Shell& app, state::SharedState const& s) { wisp::cmd_trigger(app, s); }) },
        { "⌃⌥F", "KeyF", on_press([](shell::Shell& app, state::SharedState const& s) { start_fixture(app, s); }) },
        { "⌃⌥L", "KeyL", on_press([](shell::Shell& app, state::SharedState const& s) { sessions::prompt(app, *s); }) },
        { "⌃⌥X", "KeyX", on_press([](shell::Shell& app, state::SharedState const& s) { hide_all(app, s); }) },
        { "⌃⌥I", "KeyI", on_press([](shell::Shell& app, state::SharedState const& s) { type_question(app, *s); }) },
        { "⌃⌥A", "KeyA", on_press([](shell::Shell& app, state::SharedState const& s) { overlays::toggle_answer(app, *s); }) },
        { "⌃⌥=", "Equal", on_press([](shell::Shell& app, state::SharedState const& s) { adjust_scale(app, *s, 0.1); }) },
        { "⌃⌥-", "Minus", on_press([](shell::Shell& app, state::SharedState const& s) { adjust_scale(app, *s, -0.1); }) },
        { "⌃⌥S", "KeyS", on_press([](shell::Shell& app, state::SharedState const& s) { open_settings(app, *s); }) },
        { "⌃⌥P", "KeyP", on_press([](shell::Shell& app, state::SharedState const& s) { health::spawn_guarded(s, "llm", llm::pin_problem(app, s), health::Beat::No); }) },
        { "⌃⌥E", "KeyE", on_press([](shell::Shell& app, state::SharedState const& s) { deeper_answer(app, s); }) },
        { "⌃⌥T", "KeyT", on_press([](shell::Shell& app, state::SharedState const& s) { toggle_think(app, s); }) },
        { "⌃⌥N", "KeyN", on_press([](shell::Shell& app, state::SharedState const& s) { llm::chat_clear(app, *s); }) },
        { "⌃⌥←", "ArrowLeft", arrow(0) },
        { "⌃⌥→", "ArrowRight", arrow(1) },
        { "⌃⌥↑", "ArrowUp", arrow(2) },
        { "⌃⌥↓", "ArrowDown", arrow(3) },
        { "⌃⌥Y", "KeyY", linked(&state::Links::permission_request, "permissions_request") },
        { "⌃⌥J", "KeyJ", on_press([](shell::Shell& app, state::SharedState const& s) { screen_help(app, s); }) },
        { "⌃⌥K", "KeyK", linked(&state::Links::diag_window, "diag_window") },
    };
}

// Escape carries no modifiers and is not a table row.
shell::Shortcut escape() { return shell::Shortcut { shell::Modifier::None, "Escape" }; }

}

std::vector<Row> const& table()
{
    // Built once, on the first call; initialising a function-local static is thread-safe.
    static std::vector<Row> const rows = build_table();
    return rows;
}

shell::Shortcut shortcut_for(std::string_view code)
{
    return shell::Shortcut { shell::Modifier::Control | shell::Modifier::Alt, std::string(code) };
}

std::string shortcut_text(shell::Shortcut const& shortcut) { return shortcut.to_string(); }

void pending(state::AppState& state, std::string_view action)
{
    state.journal->event("hotkey_pending", json { { "action", std::string(action) } });
}

// app is captured by reference, so the Shell must outlive every registered callback; state is held
// by a copy of the shared pointer.
shell::ShortcutCallback traced(shell::Shell& app, state::SharedState state, Action action)
{
    return [&app, state = std::move(state), action = std::move(action)](shell::Shortcut const& shortcut, shell::KeyEdge edge) {
        diag::event(*state, "hotkey", json { { "down", pressed(edge) }, { "shortcut", shortcut_text(shortcut) } });
        action(app, state, edge);
    };
}

void register_shortcuts(shell::Shell& app, state::SharedState const& state)
{
    // A failed registration does not stop the loop: each failure is printed, journaled and sent to
    // diag, and the remaining rows are still tried.
    for (auto const& row : table()) {
        auto shortcut = shortcut_for(row.code);
        auto registered = app.register_shortcut(shortcut, traced(app, state, row.action));
        if (registered)
            continue;
        std::string const& error = registered.error().message;
        say("[hotkeys] registration failed: " + error + "\n");
        json record { { "error", error }, { "shortcut", shortcut_text(shortcut) } };
        state->journal->event("hotkey_failed", record);
        diag::event(*state, "hotkey_failed", record);
    }
    // Escape belongs to the focused application until the wisp shows.
    (void)app.unregister_shortcut(escape());
}

void nudge(shell::Shell& app, state::SharedState const& state, std::uint8_t direction, bool down)
{
    // Any other direction is ignored, which keeps keys.held and k_steps within their four entries.
    if (direction > 3)
        return;
    auto& keys = state->keys;
    std::unique_lock lock(keys.mutex);
    // The release is stored before the early return, so the repeat task sees it at its next check
    // and stops once nothing is held.
    keys.held[direction] = down;
    if (!down)
        return;
    // A tap moves the card at once, before any timer.
    overlays::move_answer(app, *state, k_steps[direction][0], k_steps[direction][1]);
    // Only one repeat task runs at a time; a second arrow pressed meanwhile only joins the sum
    // through held.
    if (keys.repeating)
        return;
    keys.repeating = true;
    // repeating is already true while the lock is released, so a press arriving in this gap
    // returns early instead of spawning a second task.
    lock.unlock();
    auto handle = runtime::spawn(repeat_task(app, state));
    state->tasks.add(handle);
    lock.lock();
    keys.task = std::move(handle);
}

void adjust_scale(shell::Shell& app, state::AppState& state, double delta)
{
    // With a scale of 1.0, the plus key asks for 1.1 and clamp_scale keeps the value in its
    // bounds.
    auto now = update_settings(state, [&](settings::Settings& s) { s.scale = settings::clamp_scale(s.scale + delta); });
    overlays::save_settings(app, state, now);
    overlays::apply_scale(app, state, now.scale);
    state.journal->event("settings", json { { "scale", now.scale } });
    // The page receives the whole settings object, not just the changed field.
    app.emit_to("answer", "settings", now.to_json());
}

void toggle_think(shell::Shell& app, state::SharedState const& state)
{
    auto now = update_settings(*state, [](settings::Settings& s) { s.think_mode = !s.think_mode; });
    overlays::save_settings(app, *state, now);
    state->journal->event("settings", json { { "thinkMode", now.think_mode } });
    app.emit_to("answer", "settings", now.to_json());
    // The hint is chosen from the new value, so it names the mode just entered.
    wisp::show_hint(app, state, now.think_mode ? k_think_on : k_think_off, k_think_notice);
}

void open_settings(shell::Shell& app, state::AppState& state)
{
    if (auto w = app.window("answer")) {
        auto visible = w->is_visible();
        // An error from is_visible counts as hidden, so the card is shown and reapplied.
        if (!visible || !*visible) {
            overlays::show_no_focus(app, w);
            overlays::apply(app, state, w);
        }
        // The card takes the pointer at once, without waiting for the hover tick.
        overlays::set_clickable(app, state, w, true);
    } else {
        (void)overlays::recreate(app, state, "answer");
    }
    app.emit_to("answer", "settings_toggle", json { { "toggle", true } });
}

void type_question(shell::Shell& app, state::AppState& state)
{
    overlays::set_interactive(app, state, true);
    // Sent without a target, so every window subscribed to "manual" gets it.
    app.emit("manual", json { { "active", true } });
}

void hide_all(shell::Shell& app, state::SharedState const& state) { wisp::cmd_hide_all(app, state); }

runtime::Task<void> fixture_task(shell::Shell& app, state::SharedState state)
{
    auto started = co_await audio::start_fixture(app, state);
    if (!started) {
        // Nothing plays, so nothing is listening: the card says why instead.
        std::string const& message = started.error().message;
        say("[fixture] " + message + "\n");
        // With the audio fixture unable to start, the reason goes to stderr and is shown as an
        // answer error.
        app.emit(llm::k_answer_event, llm::answer_error(message));
        co_return;
    }
    // listening is set only once the fixture has started.
    state->listening.store(true);
}

namespace testing {

void reset(state::AppState& state)
{
    auto& keys = state.keys;
    runtime::TaskHandle task;
    runtime::TaskHandle fixture;
    {
        std::lock_guard lock(keys.mutex);
        // held is cleared before waiting, so the repeat task returns at its next check instead of
        // running to its step limit.
        keys.held = {};
        task = keys.task;
        fixture = keys.fixture;
    }
    (void)task.wait_for(std::chrono::seconds(5));
    (void)fixture.wait_for(std::chrono::seconds(10));
    {
        std::lock_guard lock(keys.mutex);
        // Everything is cleared again, because a press during the wait could have set the fields
        // anew.
        keys.held = {};
        keys.repeating = false;
        keys.task = {};
        keys.fixture = {};
    }
}

}

}
