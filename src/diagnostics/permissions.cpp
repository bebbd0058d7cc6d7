#include "diagnostics/permissions.hpp"

#include "core/journal.hpp"
#include "listening/audio.hpp"
#include "platform/ax.hpp"

namespace permissions {

HelperReport parse_helper_line(std::string const& text)
{
    HelperReport out;
    auto parsed = json::parse(text, nullptr, false);
    if (!parsed.is_object())
        return out;
    auto flag = [&](char const* key) {
        auto it = parsed.find(key);
        return it != parsed.end() && it->is_boolean() && it->get<bool>();
    };
    out.mic = flag("mic");
    out.screen = flag("screen");
    out.output = flag("output");
    out.sound_server = flag("soundServer");
    return out;
}

json record(std::optional<std::string> const& helper_output, bool accessibility)
{
    auto report = parse_helper_line(helper_output.value_or(""));
    return json {
        { "accessibility", accessibility },
        { "helper", helper_output.has_value() && !helper_output->empty() },
        { "mic", report.mic },
        { "output", report.output },
        { "screen", report.screen },
        { "soundServer", report.sound_server },
    };
}

runtime::Task<json> permissions_value(state::SharedState state, Prompt prompt)
{
    // On Linux "perm" asks nothing the helper's "permcheck" does not already look at: the sound server
    // and the X display either answer or they do not. The screen has no separate system-wide grant to
    // consult first, so the helper's answer is the whole of it.
    auto output = co_await audio::helper_mode(state, prompt == Prompt::Yes ? "perm" : "permcheck");
    json out = record(output, ax::trusted());
    state->screen_granted.store(out["screen"].get<bool>(), std::memory_order_release);
    co_return out;
}

runtime::Task<json> get(state::SharedState state) { co_return co_await permissions_value(std::move(state), Prompt::No); }

bool capture_lacks(state::AppState const& state, json const& record)
{
    std::string const requested = state.requested_mode.get();
    if (!state.listening.load() || (requested != "mix" && requested != "mic" && requested != "system"))
        return false;
    auto flag = [&](char const* key) { return record.value(key, false); };
    auto const status = state.status_snapshot();
    if (status.capture == audio::k_capture_stopped)
        return flag("soundServer") && (flag("mic") || flag("output"));
    auto const wants = audio::RunSources::of_mode(requested);
    auto const has = audio::RunSources::of_mode(status.audio);
    return (wants.mic && !has.mic && flag("mic")) || (wants.system && !has.system && flag("output"));
}

runtime::Task<json> request(shell::Shell& app, state::SharedState state)
{
    json out = co_await permissions_value(state, Prompt::Yes);
    if (capture_lacks(*state, out)) {
        out["captureRestart"] = true;
        state::call_link(state->links.restart_capture, state::do_nothing, app, state, state->requested_mode.get());
    }
    co_return out;
}

runtime::Task<void> journal_startup(state::SharedState state)
{
    json rec;
    try {
        rec = co_await permissions_value(state, Prompt::No);
    } catch (std::exception const&) {
        // A check that could not run reports nothing granted rather than leaving no record.
        rec = record(std::nullopt, ax::trusted());
    }
    if (state->journal)
        state->journal->event("permissions", rec);
}

}
