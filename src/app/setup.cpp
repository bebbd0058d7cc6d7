#include "app/setup.hpp"

#include "answer/event.hpp"
#include "listening/audio.hpp"
#include "base/version.hpp"
#include "platform/ax.hpp"
#include "core/diag.hpp"
#include "core/health.hpp"
#include "app/hooks.hpp"
#include "overlays/hover.hpp"
#include "overlays/overlays.hpp"
#include "shell/shell.hpp"
#include "shortcuts/hotkeys.hpp"
#include "app/background.hpp"
#include "diagnostics/permissions.hpp"
#include "diagnostics/diag_window.hpp"
#include "listening/session.hpp"
#include "wisp/wisp.hpp"

#include <set>

namespace setup {

using util::json;

namespace {

std::string flag(bool b) { return b ? "true" : "false"; }

// What start-up could not use as it found it is said on the card, where an answer's error shows, once
// the page listens and after the replay (a replayed question would clear it).
void tell(shell::Shell& app, std::vector<std::string> const& notices)
{
    if (notices.empty())
        return;
    app.when_subscribed("answer", "recovered", [&app, notices] {
        for (auto const& text : notices)
            app.emit(llm::k_answer_event, llm::answer_error(text));
    });
}

}

util::Result<> run(shell::Shell& app, state::SharedState const& state, journal::Recovery recovery, app::Background& background)
{
    // A background application: no taskbar entry, no menu of its own.
    overlays::set_activation_policy(platform::ActivationPolicy::Accessory);
    overlays::remove_app_menu();

    // The card, shown without the focus.
    {
        auto answer = overlays::build_answer(app);
        if (!answer)
            return answer.error();
        overlays::apply(app, *state, *answer);
        overlays::position_answer(app, *state, *answer);
        overlays::show_no_focus(app, *answer);
        overlays::apply(app, *state, *answer);
    }

    // The wisp, hidden until it has something to show.
    {
        auto wisp = overlays::build_wisp(app);
        if (!wisp)
            return wisp.error();
        overlays::apply(app, *state, *wisp);
        (void)(*wisp)->hide();
    }

    // Hover tracking.
    overlays::install_pointer_monitor(app, *state);
    overlays::start_pointer_tick(app, *state);

    // The stored scale.
    overlays::apply_scale(app, *state, state->settings.get().scale);

    // The twenty shortcuts; a refused one is reported inside and skipped. The rows of the features above
    // them call the state's links.
    hotkeys::register_shortcuts(app, state);

    // Accessibility, and the focus back to whoever had it.
    if (!ax::trusted())
        util::say(ax_missing_line());
    overlays::deactivate_app(app);

    // Diagnostics.
    if (state->diag && state->diag->enabled()) {
        state->diag->event("start", start_event(app, *state));
        background.start_diag_tick(state);
    }

    // The permission record of this start, journaled once it is known.
    health::spawn_guarded(state, "permissions", permissions::journal_startup(state), health::Beat::No);

    // The shortcut conflict test, when asked for.
    auto const switches = hooks::Switches::from_env();
    bool hotkey_conflict = switches.hotkey_conflict && hooks::hotkey_conflict_test(app, *state);

    // The first state for the pages.
    app.emit("status", state->status_snapshot().to_json());
    app.emit("metrics", state->metrics_snapshot().to_json());
    app.emit("health", state->health->snapshot(*state).to_ordered_json());

    // An unclean previous run.
    replay(app, *state, recovery);
    tell(app, recovery.notices);

    // The watchdog and the signal task.
    background.start_watchdog(app, state);
    background.start_signal_task(app, state);

    // The test hooks asked for, then the self-check.
    hooks::start(app, state, switches);
    if (util::env_switch("LUMENFOLD_SELFCHECK"))
        background.start_selfcheck(app, state, hotkey_conflict);

    // One summary line on standard error.
    util::say(summary_line(*state));
    return {};
}

void replay(shell::Shell& app, state::AppState& state, journal::Recovery const& recovery)
{
    bool const lines = recovery.replays();
    if (!lines && recovery.restored.empty())
        return;
    state.recovered_sessions.store(1);

    if (lines) {
        std::uint64_t now = util::now_ms();
        state.transcript.with([&](std::vector<state::TranscriptLine>& transcript) {
            for (auto const& text : recovery.lines)
                transcript.push_back(state::TranscriptLine { text, true, now });
        });
        // Lines of a session start-up saved are in its folder; the others live on in this run's journal.
        for (std::size_t i = 0; i < recovery.lines.size(); ++i) {
            if (i >= recovery.in_session.size() || !recovery.in_session[i])
                state.journal->event("transcript_final", json { { "text", recovery.lines[i] }, { "restored", true } });
        }
        state.health->log().write("info", "session_recovered", json { { "lines", recovery.lines.size() } });
    }

    // The pages load after this hook: the replay reaches the card once it listens for "recovered",
    // which it does after the transcript, question and answer events. The card says which sessions were
    // saved, and where, until it tells back that it has shown that (the "recovered_shown" command).
    json saved = json::array();
    std::set<std::string> listed;
    for (auto const& r : recovery.restored) {
        json one = r.counts();
        one["dir"] = r.dir;
        saved.push_back(std::move(one));
        listed.insert(r.dir);
    }
    state.untold_at_start.set(std::move(listed));
    app.when_subscribed("answer", "recovered", [&app, recovery, lines, saved] {
        if (lines) {
            for (auto const& text : recovery.lines)
                app.emit("transcript", state::TranscriptLine { text, true, util::now_ms() }.to_json());
            // A question of the past, shown with what was saved of its answer: nothing is on its way to
            // it, so the card must not wait for an answer.
            if (recovery.question) {
                json question { { "recovered", true }, { "text", *recovery.question } };
                if (recovery.answer)
                    question["answer"] = *recovery.answer;
                app.emit("question", std::move(question));
            }
        }
        app.emit("recovered",
            json { { "unclean", recovery.unclean }, { "lines", lines ? recovery.lines.size() : 0 },
                { "question", lines && recovery.question ? json(*recovery.question) : json(nullptr) }, { "sessions", saved } });
    });

    // This run's journal now holds the replayed lines, so the copy kept for them can go once they are on
    // the device, unless it still holds a session no folder does or the journal could not take the lines.
    if (lines && !recovery.copy_needed())
        journal::drop_recovery_copy(*state.journal);
}

json start_event(shell::Shell& app, state::AppState const& state)
{
    auto const& cfg = state.config;
    return json {
        { "version", version::k_text },
        { "profile", "release" },
        { "platform", diag::platform_info() },
        { "dataDir", util::path_text(cfg.data_dir) },
        { "envSource", cfg.env_source ? json(util::path_text(*cfg.env_source)) : json(nullptr) },
        { "proxy", cfg.proxy_base.has_value() },
        { "models", json { { "fast", cfg.llm_ladder }, { "deep", cfg.deep_ladder }, { "wisp", cfg.wisp_ladder }, { "stt", cfg.deepgram_model } } },
        { "sttLang", cfg.deepgram_language },
        { "overlays", overlays::info(app, state) },
        { "axTrusted", ax::trusted() },
        { "status", json(state.status_snapshot().to_json()) },
    };
}

std::string ax_missing_line()
{
    return std::string("[lumenfold] Accessibility not available: ") + ax::k_no_bus_reason
        + "; make sure at-spi2-core is installed and the session bus is running, then restart; until then the wisp shows at the pointer\n";
}

std::string summary_line(state::AppState const& state)
{
    auto const& cfg = state.config;
    // The configuration holds no key of an outside model or speech service: the relay holds them.
    return "[lumenfold] models live=" + cfg.llm_model + " deep=" + cfg.deep_model + " wisp=" + cfg.wisp_model + " stt=" + cfg.deepgram_model
        + " lang=" + cfg.deepgram_language + " keys(openrouter=false deepgram=false) first_launch=" + flag(state.first_launch)
        + " context=" + util::path_text(cfg.context_path) + "\n";
}

}
