// The watchdog: a plain thread that wakes every second to notice a wake from sleep, a display change and
// a lost overlay window, repairs them, warns about silent workers while listening, and looks at the
// health every 2 s, sending "health" to the pages when it says something new; and "diag-tick", which
// records the health in the diagnostics log every 10 s. Both are threads of their own because they must
// keep running when the runtime or the main thread is stuck. Both hold the shell: app::Background
// starts them and stops and joins them before the shell goes.
#pragma once

#include "core/state.hpp"
#include "shell/shell.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace watchdog {

// One watchdog: the state kept between cycles, and one cycle at a time. The thread of watch() runs it
// once a second with the real clocks; tests call cycle() with their own. What a cycle does to the parts
// of the program it does not own (hide the wisp, restart live capture) goes through the state's
// wisp_hide and restart_capture links; an empty one does nothing.
class Watchdog {
public:
    using Instant = std::chrono::steady_clock::time_point;

    static constexpr std::uint64_t k_wake_gap_ms = 5000;
    static constexpr auto k_refresh_every = std::chrono::seconds(5);
    static constexpr auto k_health_every = std::chrono::seconds(2);
    static constexpr double k_scale_epsilon = 0.01;

    Watchdog(shell::Shell& app, std::shared_ptr<state::AppState> state, std::uint64_t start_wall_ms, Instant start_mono);

    // One pass of checks and repairs at these clock readings.
    void cycle(std::uint64_t now_ms, Instant now_mono);

private:
    void on_wake();
    void check_display();
    void recreate_missing();
    // Puts a page whose process went into the overlay's health; true while one is still down.
    bool note_page_faults();
    // A health snapshot without what changes in every one (the workers' heartbeats, the memory figure).
    static util::ordered_json news_of(util::ordered_json snapshot);

    shell::Shell& m_app;
    std::shared_ptr<state::AppState> m_state;
    std::uint64_t m_last_wall_ms;
    double m_last_scale { 0 };
    std::uint32_t m_last_width { 0 };
    Instant m_last_refresh;
    std::optional<Instant> m_last_health;
    // What the last "health" event said, as news_of gives it.
    std::optional<util::ordered_json> m_last_said;
    std::map<std::string, std::uint64_t> m_page_losses; // by window: the losses already reported
};

inline constexpr auto k_watchdog_period = std::chrono::seconds(1);

// Waits up to the period; true once the thread's owner asks it to end.
using Pause = std::function<bool(std::chrono::milliseconds)>;

// The watchdog thread's loop: one cycle a second with the real clocks until `pause` says to end or a
// cycle finds `quitting` set.
void watch(shell::Shell& app, std::shared_ptr<state::AppState> state, Pause const& pause);

// The loop of "diag-tick": records diag::health_payload every 10 s while the state's diagnostics are on.
void tick_diagnostics(std::shared_ptr<state::AppState> state, Pause const& pause);

}
