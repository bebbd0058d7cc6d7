#include "app/links.hpp"

#include "core/health.hpp"
#include "diagnostics/diag_window.hpp"
#include "listening/audio.hpp"
#include "shell/shell.hpp"
#include "wisp/wisp.hpp"

namespace app {

namespace {

runtime::Task<void> restart_live(shell::Shell& app, state::SharedState state, std::string mode)
{
    // The capture code reports its own failures; the result is not wanted here.
    (void)co_await audio::start_live(app, std::move(state), std::move(mode));
}

}

state::Links links()
{
    state::Links l;

    // The wisp gives the answer engine its code hand-off and its notices, question handling and the
    // test hooks its trigger, the hooks and the watchdog its hide.
    l.code_handoff = [](shell::Shell& app, state::SharedState state, std::string code) {
        health::spawn_guarded(state, "wisp", wisp::show_code(app, state, std::move(code)));
    };
    l.notice = [](shell::Shell& app, state::SharedState state, std::string text, std::chrono::milliseconds duration) {
        wisp::show_hint(app, state, text, duration);
    };
    l.wisp_trigger = wisp::trigger;
    l.wisp_hide = [](shell::Shell& app, state::SharedState state) { wisp::hide(app, state); };

    // Listening gives the problem pin and screen help their screenshots (the capture helper's "shot"
    // mode), and the watchdog its restart of live capture after a wake.
    l.screenshot = [](state::SharedState state, std::vector<std::string> covered, int fit) {
        if (fit > 0)
            covered.push_back("fit:" + std::to_string(fit));
        return audio::helper_mode(std::move(state), "shot", std::move(covered));
    };
    l.restart_capture = [](shell::Shell& app, state::SharedState state, std::string const& mode) {
        health::spawn_guarded(state, "audio", restart_live(app, state, mode), health::Beat::No);
    };

    // The diagnostics give the shortcuts ⌃⌥K, the diagnostics window.
    l.diag_window = [](shell::Shell& shell, state::SharedState const&) {
        if (auto opened = diag_window::open(shell); !opened)
            util::say("[hotkeys] diagnostics window: " + opened.error().message + "\n");
    };
    // The card gives the shortcuts ⌃⌥Y: the answer page asks for the permissions; the back end requests
    // nothing itself.
    l.permission_request = [](shell::Shell& shell, state::SharedState const&) {
        shell.emit("permissions", nlohmann::json { { "request", true } });
    };

    return l;
}

}
