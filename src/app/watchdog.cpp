/*
 * Runs the watchdog loop: watch builds a Watchdog and, each period, calls cycle with the wall and
 * monotonic clocks, until the pause reports the owner's end or the quitting flag is set. A cycle
 * treats a wall-clock jump beyond k_wake_gap_ms as a wake. It also reacts to a change of the
 * primary monitor's scale or width, notes page faults and reapplies the overlays every
 * k_refresh_every. It then recreates missing overlay windows, retries refused settings, warns of
 * stale workers while listening, and sends a health snapshot only when it says something new.
 * tick_diagnostics is a separate loop that records a health event each diagnostics period while
 * the recorder stays enabled.
 */
#include "app/watchdog.hpp"

#include "core/diag.hpp"
#include "core/health.hpp"
#include "core/journal.hpp"
#include "overlays/overlays.hpp"
#include "shell/shell.hpp"

#include <cmath>

namespace watchdog {

using json = nlohmann::json;

Watchdog::Watchdog(shell::Shell& app, std::shared_ptr<state::AppState> state, std::uint64_t start_wall_ms, Instant start_mono)
    : m_app(app)
    , m_state(std::move(state))
    , m_last_wall_ms(start_wall_ms)
    , m_last_refresh(start_mono)
{
}

// Takes the snapshot by value, so the copy that cycle emits keeps its heartbeat times and memory
// figure while this one loses them for the comparison.
util::ordered_json Watchdog::news_of(util::ordered_json snapshot)
{
    for (auto& worker : snapshot["workers"])
        worker.erase("lastBeatMs");
    snapshot.erase("rssMb");
    return snapshot;
}

void Watchdog::on_wake()
{
    auto& health = *m_state->health;
    health.log().write("info", "wake_detected", json::object());
    m_state->journal->event("wake", json::object(), true);
    overlays::apply_all(m_app, *m_state);
    state::call_link(m_state->links.wisp_hide, state::do_nothing, m_app, m_state);
    // The mode the user asked for: the one shown may be a single source that a mix run fell back to.
    std::string mode = m_state->requested_mode.get();
    // Capture restarts only for these three modes; any other requested mode is left as it is.
    if (m_state->listening.load() && (mode == "mix" || mode == "mic" || mode == "system"))
        state::call_link(m_state->links.restart_capture, state::do_nothing, m_app, m_state, mode);
}

void Watchdog::check_display()
{
    auto monitor = m_app.primary_monitor();
    if (!monitor)
        return;
    double scale = monitor->scale_factor;
    auto width = std::uint32_t(std::max(monitor->size.width, 0));
    bool changed = std::abs(scale - m_last_scale) > k_scale_epsilon || width != m_last_width;
    // While no positive scale has been recorded, a change is only remembered, not reported, so the
    // first reading sets the baseline without hiding the wisp.
    if (changed && m_last_scale > 0) {
        json fields { { "scale", scale }, { "width", width } };
        m_state->health->log().write("info", "display_changed", fields);
        m_state->journal->event("display_change", fields);
        state::call_link(m_state->links.wisp_hide, state::do_nothing, m_app, m_state);
        if (auto answer = m_app.window("answer"))
            overlays::position_answer(m_app, *m_state, answer);
    }
    m_last_scale = scale;
    m_last_width = width;
}

void Watchdog::recreate_missing()
{
    auto& health = *m_state->health;
    for (std::string label : { "answer", "wisp" }) {
        if (m_app.window(label))
            continue;
        health.fail("overlay", label + " window missing; recreating");
        m_state->journal->event("overlay_recreate", json { { "label", label } });
        if (overlays::recreate(m_app, *m_state, label)) {
            health.count_restart("overlay");
            health.log().write("info", "overlay_recreated", json { { "label", label } });
        }
    }
}

bool Watchdog::note_page_faults()
{
    bool down = false;
    for (auto const& [label, fault] : m_app.page_faults()) {
        // A page's failure is written once for each new loss count; the same count on later cycles
        // stays quiet, while down is gathered from every page.
        auto& reported = m_page_losses[label];
        if (fault.losses != reported) {
            reported = fault.losses;
            m_state->health->fail("overlay", label + " page: " + fault.what);
        }
        down = down || fault.down;
    }
    return down;
}

void Watchdog::cycle(std::uint64_t now_ms, Instant now_mono)
{
    auto& health = *m_state->health;
    // A wall clock that moved back gives a gap of 0 rather than wrapping: last 10000, now 9000
    // gives 0, so no wake.
    std::uint64_t gap = now_ms > m_last_wall_ms ? now_ms - m_last_wall_ms : 0;
    if (gap > k_wake_gap_ms)
        on_wake();

    check_display();

    bool page_down = note_page_faults();
    if (now_mono - m_last_refresh >= k_refresh_every) {
        m_last_refresh = now_mono;
        overlays::apply_all(m_app, *m_state);
        // A page whose process is gone keeps its word in the health until it is shown again.
        if (!page_down)
            health.ok("overlay");
    }

    recreate_missing();
    health.beat("overlay");

    // Settings the disk refused are written once it takes them again.
    if (m_state->settings_saver.retry(m_state->config.data_dir)) {
        util::say("[settings] the settings kept since a refused write are saved now\n");
        m_app.emit_to("answer", "settings_saved", json::object());
    }

    if (m_state->listening.load()) {
        for (auto const& name : health.stale({ "audio", "stt" }, now_ms))
            health.log().write("warn", "worker_stale", json { { "worker", name } });
    }

    // No snapshot has been taken on the first cycle, so one is always built then.
    if (!m_last_health || now_mono - *m_last_health >= k_health_every) {
        m_last_health = now_mono;
        auto snapshot = health.snapshot(*m_state).to_ordered_json();
        // Every snapshot has new heartbeats and a new memory figure; one that says nothing else new is
        // not sent, so that an idle program does not wake its pages for it. A page that loads asks for
        // the snapshot itself (get_health).
        auto said = news_of(snapshot);
        if (!m_last_said || *m_last_said != said) {
            m_last_said = std::move(said);
            m_app.emit("health", snapshot);
        }
    }

    // Recorded last, so the next cycle's gap is measured from this cycle's reading.
    m_last_wall_ms = now_ms;
}

void watch(shell::Shell& app, std::shared_ptr<state::AppState> state, Pause const& pause)
{
    Watchdog dog(app, state, util::now_ms(), std::chrono::steady_clock::now());
    // pause returns true when the owner ends the thread; the quitting flag is checked after each
    // wait, so no cycle starts once a stop has begun.
    while (!pause(k_watchdog_period)) {
        if (state->quitting.load())
            return;
        dog.cycle(util::now_ms(), std::chrono::steady_clock::now());
    }
}

void tick_diagnostics(std::shared_ptr<state::AppState> state, Pause const& pause)
{
    auto const& recorder = state->diag;
    if (!recorder)
        return;
    while (recorder->enabled()) {
        if (pause(diag::k_tick_period))
            return;
        // Checked again after the wait, since recording may have been switched off during it.
        if (!recorder->enabled())
            return;
        recorder->event("health", diag::health_payload(*state));
    }
}

}
