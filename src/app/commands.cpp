/*
 * Maps command names sent by the pages to their bodies. build_table() lists each command with its
 * kind, its declared parameters and one body in one of four slots: sync, async, ordered sync or
 * ordered async. dispatch() finds the entry by name. For a synchronous command it decodes the
 * declared parameters into a JSON object and replies inline. For an asynchronous one it hands the
 * call to run_async() as a guarded task, which decodes and replies once the body finishes.
 * Parameter errors become a reject of the call; anything else a body returns, success or error,
 * becomes its reply.
 */
#include "app/commands.hpp"

#include "answer/legend_import.hpp"
#include "answer/run.hpp"
#include "listening/audio.hpp"
#include "core/config.hpp"
#include "core/diag.hpp"
#include "core/health.hpp"
#include "diagnostics/diag_report.hpp"
#include "diagnostics/diag_window.hpp"
#include "diagnostics/permissions.hpp"
#include "ax/caret.hpp"
#include "overlays/overlays.hpp"
#include "listening/session.hpp"
#include "legends/legend.hpp"
#include "sessions/sessions.hpp"
#include "wisp/wisp.hpp"

#include <algorithm>

namespace commands {

namespace {

// Wraps a JSON value as the success alternative of Result; null_value() is the success reply for
// bodies whose effect is all that matters.
Result<json> value(json v) { return Result<json>(boost::system::in_place_value, std::move(v)); }
Result<json> null_value() { return value(nullptr); }

// Bodies the dispatcher carries out itself.

Result<util::ordered_json> ordered(util::ordered_json v) { return Result<util::ordered_json>(boost::system::in_place_value, std::move(v)); }

// Snapshot bodies return ordered_json so the reply keeps the snapshot's key order; they sit in the
// table's ordered slot.
Result<util::ordered_json> get_status(Context const& c, json const&) { return ordered(c.state->status_snapshot().to_json()); }
Result<util::ordered_json> get_health(Context const& c, json const&) { return ordered(c.state->health->snapshot(*c.state).to_ordered_json()); }
Result<util::ordered_json> get_metrics(Context const& c, json const&) { return ordered(c.state->metrics_snapshot().to_json()); }
Result<json> diag_status(Context const& c, json const&) { return value(diag::recorder(*c.state)->status()); }
// "patch" is declared Type::Any, so decode() has copied whatever JSON the page sent, unchecked,
// into args.
Result<json> diag_prefs(Context const& c, json const& args) { return value(diag::recorder(*c.state)->apply_prefs(c.state->config.data_dir, args["patch"])); }

// Diagnostics window and report bodies.

Result<json> diag_open(Context const& c, json const&)
{
    // A failure to open the window goes back as this command's error reply.
    if (auto r = diag_window::open(c.app); !r)
        return r.error();
    return null_value();
}

Result<json> diag_close(Context const& c, json const&)
{
    diag_window::close(c.app);
    return null_value();
}

// decode() stores an absent optional parameter as null, so null means "not given": {"limit": null}
// gives nullopt, {"limit": 50} gives 50.
std::optional<std::uint64_t> opt_unsigned(json const& v) { return v.is_null() ? std::nullopt : std::optional(v.get<std::uint64_t>()); }

// Asynchronous bodies take Context and args by value, since the coroutine outlives the dispatch()
// frame that built them.
runtime::Task<Result<json>> diag_tail(Context c, json args) { co_return value(co_await diag_window::tail(c.state, opt_unsigned(args["limit"]))); }
runtime::Task<Result<json>> diag_probe(Context c, json args) { co_return value(co_await diag_window::probe(c.app, c.state, opt_unsigned(args["delayMs"]))); }

runtime::Task<Result<json>> diag_reveal(Context c, json args)
{
    // "path" is a required String parameter, so decode() has already ensured a string is present
    // here.
    auto r = co_await diag_window::reveal(c.state, args["path"].get<std::string>());
    if (!r)
        co_return r.error();
    co_return null_value();
}

runtime::Task<Result<json>> diag_export(Context c, json args)
{
    auto r = co_await diag_report::export_task(c.app, c.state, args["report"]);
    if (!r)
        co_return r.error();
    // The export result is converted into the json type the reply carries.
    co_return value(shell::convert_json<json>(*r));
}

// The upload's own Result, success or error, is passed straight through as the reply.
runtime::Task<Result<json>> diag_upload(Context c, json args) { co_return co_await diag_report::upload(c.state, args["report"]); }

// Permission bodies.

runtime::Task<Result<json>> get_permissions(Context c, json) { co_return value(co_await permissions::get(c.state)); }
runtime::Task<Result<json>> request_permissions(Context c, json) { co_return value(co_await permissions::request(c.app, c.state)); }

// Bodies of start-up, configuration and settings.

Result<json> get_config(Context const& c, json const&) { return value(config::to_json(c.state->config)); }
Result<json> get_settings(Context const& c, json const&) { return value(c.state->settings.get().to_json()); }
Result<json> set_settings(Context const& c, json const& args) { return value(overlays::cmd_set_settings(c.app, *c.state, args["patch"])); }
Result<json> onboarding_pending(Context const& c, json const&) { return value(c.state->first_launch); }

// Overlay bodies.

Result<json> toggle_answer(Context const& c, json const&) { return value(overlays::cmd_toggle_answer(c.app, *c.state)); }
Result<json> set_answer_interactive(Context const& c, json const& args)
{
    // "active" is a required Bool, so get<bool>() cannot meet a missing or mistyped value.
    return value(overlays::cmd_set_answer_interactive(c.app, *c.state, args["active"].get<bool>()));
}
Result<json> overlay_info(Context const& c, json const&) { return value(overlays::cmd_overlay_info(c.app, *c.state)); }
// The page's "viewport" value fills box.height, while "width" fills box.width.
Result<json> answer_bounds(Context const& c, json const& args)
{
    overlays::PageBox box;
    box.left = args["left"].get<double>();
    box.top = args["top"].get<double>();
    box.right = args["right"].get<double>();
    box.bottom = args["bottom"].get<double>();
    box.width = args["width"].get<double>();
    box.height = args["viewport"].get<double>();
    // decode() writes null for an absent optional key, so contains() alone is not enough; the type
    // check leaves the PageBox default in place when the page left it out.
    if (args.contains("radius") && args["radius"].is_number())
        box.radius = args["radius"].get<double>();
    if (args.contains("background") && args["background"].is_string())
        box.background = args["background"].get<std::string>();
    return overlays::cmd_answer_bounds(c.app, *c.state, box);
}

// Capture bodies.

runtime::Task<Result<json>> start_listening(Context c, json args)
{
    // The mode string goes to the capture as it came; a refusal from start_live becomes the error
    // reply.
    auto started = co_await audio::start_live(c.app, c.state, args["mode"].get<std::string>());
    if (!started)
        co_return started.error();
    co_return null_value();
}

runtime::Task<Result<json>> stop_listening(Context c, json)
{
    // A stop by command ends this capture generation, so its workers end by themselves.
    c.state->capture_gen.fetch_add(1);
    co_await audio::stop_capture(c.app, c.state);
    co_return null_value();
}

runtime::Task<Result<json>> start_fixture(Context c, json)
{
    auto started = co_await audio::start_fixture(c.app, c.state);
    if (!started)
        co_return started.error();
    co_return null_value();
}

// Answer bodies.

// Replies at once; the answer reaches the page as "answer" events, a failure included. Guarded like a
// spoken question: a fault in it must leave its trace in the health registry and the journal.
runtime::Task<Result<json>> ask_manual(Context c, json args)
{
    // spawn_guarded starts the question without awaiting it, so the reply below is sent before any
    // answer exists.
    health::spawn_guarded(c.state, "llm", session::ask(c.app, c.state, args["question"].get<std::string>()));
    co_return null_value();
}

// Session bodies.

Result<json> prompt_session(Context const& c, json const&)
{
    sessions::prompt(c.app, *c.state);
    return null_value();
}

Result<json> cancel_session_prompt(Context const& c, json const&)
{
    sessions::cancel_prompt(c.app, *c.state);
    return null_value();
}

runtime::Task<Result<json>> reveal_session(Context c, json)
{
    if (auto r = co_await sessions::reveal(c.state); !r)
        co_return r.error();
    co_return null_value();
}

// The card has shown which interrupted sessions start-up saved for the user: the next start need not.
Result<json> recovered_shown(Context const& c, json const& args)
{
    // "dirs" is Any: whatever list the page sent goes to remove_untold_marks, and its error
    // becomes the reply.
    if (auto r = sessions::remove_untold_marks(*c.state, args["dirs"]); !r)
        return r.error();
    return null_value();
}

runtime::Task<Result<json>> confirm_session_start(Context c, json)
{
    auto started = co_await sessions::confirm_start(c.app, c.state);
    if (!started)
        co_return started.error();
    co_return null_value();
}

runtime::Task<Result<json>> confirm_session_stop(Context c, json)
{
    co_await sessions::confirm_stop(c.app, c.state);
    // The reply is built only after confirm_stop has finished, so it reflects the state after the
    // stop.
    co_return value(sessions::stop_reply(*c.state));
}

Result<json> new_chat(Context const& c, json const&)
{
    llm::chat_clear(c.app, *c.state);
    return null_value();
}

// Legend bodies.

Result<json> get_legends(Context const& c, json const&) { return value(legend::cmd_get_legends(*c.state)); }
Result<json> set_legend(Context const& c, json const& args) { return legend::cmd_set_legend(c.app, *c.state, args["name"].get<std::string>()); }
Result<json> append_legend(Context const& c, json const& args) { return legend::cmd_append_legend(*c.state, args["text"].get<std::string>()); }
runtime::Task<Result<json>> pick_legend_source(Context c, json) { co_return co_await legend::cmd_pick_legend_source(c.app, c.state); }
runtime::Task<Result<json>> import_legend_file(Context c, json args)
{
    // The path is handed on as the page sent it; the import's Result is the reply.
    co_return co_await llm::cmd_import_legend_file(c.app, c.state, args["path"].get<std::string>());
}
runtime::Task<Result<json>> import_legend_folder(Context c, json args)
{
    co_return co_await llm::cmd_import_legend_folder(c.app, c.state, args["path"].get<std::string>());
}
// Accessibility bodies.

Result<json> ax_trusted(Context const&, json const&) { return value(ax::cmd_ax_trusted()); }
Result<json> open_accessibility_settings(Context const&, json const&)
{
    ax::cmd_open_accessibility_settings();
    return null_value();
}
// The caret lookup waits at most the configured accessibility reply time; the body sits in the
// ordered async slot.
runtime::Task<Result<util::ordered_json>> get_caret(Context c, json) { co_return ordered(co_await ax::get_caret(c.state->timings.ax.reply_wait)); }

// Wisp bodies.

Result<json> hide_all(Context const& c, json const&)
{
    wisp::cmd_hide_all(c.app, c.state);
    return null_value();
}
Result<json> hide_wisp(Context const& c, json const&)
{
    wisp::cmd_hide(c.app, c.state);
    return null_value();
}
Result<json> trigger_wisp(Context const& c, json const&)
{
    wisp::cmd_trigger(c.app, c.state);
    return null_value();
}
Result<json> wisp_resize(Context const& c, json const& args)
{
    wisp::ContentBox box;
    // Only height is required; width, radius and background keep the ContentBox defaults when
    // absent or null.
    box.height = args["height"].get<double>();
    if (args.contains("width") && args["width"].is_number())
        box.width = args["width"].get<double>();
    if (args.contains("radius") && args["radius"].is_number())
        box.radius = args["radius"].get<double>();
    if (args.contains("background") && args["background"].is_string())
        box.background = args["background"].get<std::string>();
    wisp::cmd_resize(c.app, *c.state, box);
    return null_value();
}

// Shared by set_settings and diag_prefs: one required parameter taking any JSON.
constexpr Param patch_any { "patch", Type::Any };

// Positional fields after the parameters are sync, async, ordered and ordered_async, in that
// order; nullptr pads the slots ahead of the one used, e.g. get_caret fills only the fourth.
std::vector<Command> build_table()
{
    using enum Kind;
    // Entries without a body belong to modules that are not built yet.
    return {
        { "get_status", Sync, {}, nullptr, nullptr, get_status },
        { "get_health", Sync, {}, nullptr, nullptr, get_health },
        { "get_metrics", Sync, {}, nullptr, nullptr, get_metrics },
        { "get_config", Sync, {}, get_config },
        { "get_settings", Sync, {}, get_settings },
        { "set_settings", Sync, { patch_any }, set_settings },
        { "get_permissions", Async, {}, nullptr, get_permissions },
        { "request_permissions", Async, {}, nullptr, request_permissions },
        { "ax_trusted", Sync, {}, ax_trusted },
        { "open_accessibility_settings", Sync, {}, open_accessibility_settings },
        { "onboarding_pending", Sync, {}, onboarding_pending },
        { "diag_open", Sync, {}, diag_open },
        { "diag_close", Sync, {}, diag_close },
        { "diag_status", Sync, {}, diag_status },
        { "diag_prefs", Sync, { patch_any }, diag_prefs },
        { "diag_tail", Async, { { "limit", Type::Unsigned, Need::Optional } }, nullptr, diag_tail },
        { "diag_probe", Async, { { "delayMs", Type::Unsigned, Need::Optional } }, nullptr, diag_probe },
        { "diag_reveal", Async, { { "path", Type::String } }, nullptr, diag_reveal },
        { "diag_export", Async, { { "report", Type::Any } }, nullptr, diag_export },
        { "diag_upload", Async, { { "report", Type::Any } }, nullptr, diag_upload },
        { "ask_manual", Async, { { "question", Type::String } }, nullptr, ask_manual },
        { "start_listening", Async, { { "mode", Type::String } }, nullptr, start_listening },
        { "stop_listening", Async, {}, nullptr, stop_listening },
        { "start_fixture", Async, {}, nullptr, start_fixture },
        { "prompt_session", Sync, {}, prompt_session },
        { "confirm_session_start", Async, {}, nullptr, confirm_session_start },
        { "confirm_session_stop", Async, {}, nullptr, confirm_session_stop },
        { "cancel_session_prompt", Sync, {}, cancel_session_prompt },
        { "reveal_session", Async, {}, nullptr, reveal_session },
        { "recovered_shown", Sync, { { "dirs", Type::Any } }, recovered_shown },
        { "new_chat", Sync, {}, new_chat },
        { "get_legends", Sync, {}, get_legends },
        { "set_legend", Sync, { { "name", Type::String } }, set_legend },
        { "append_legend", Sync, { { "text", Type::String } }, append_legend },
        { "pick_legend_source", Async, {}, nullptr, pick_legend_source },
        { "import_legend_file", Async, { { "path", Type::String } }, nullptr, import_legend_file },
        { "import_legend_folder", Async, { { "path", Type::String } }, nullptr, import_legend_folder },
        { "hide_all", Sync, {}, hide_all },
        { "hide_wisp", Sync, {}, hide_wisp },
        { "trigger_wisp", Sync, {}, trigger_wisp },
        { "wisp_resize", Sync,
            { { "height", Type::Number }, { "width", Type::Number, Need::Optional }, { "radius", Type::Number, Need::Optional },
                { "background", Type::String, Need::Optional } },
            wisp_resize },
        { "toggle_answer", Sync, {}, toggle_answer },
        { "set_answer_interactive", Sync, { { "active", Type::Bool } }, set_answer_interactive },
        { "overlay_info", Sync, {}, overlay_info },
        { "answer_bounds", Sync,
            { { "left", Type::Number }, { "top", Type::Number }, { "right", Type::Number }, { "bottom", Type::Number },
                { "width", Type::Number }, { "viewport", Type::Number }, { "radius", Type::Number, Need::Optional },
                { "background", Type::String, Need::Optional } },
            answer_bounds },
        { "get_caret", Async, {}, nullptr, nullptr, nullptr, get_caret },
    };
}

template<class T>
json read_param(shell::Invoke const& call, std::string const& key, Need need)
{
    // A required parameter is read with shell::arg; decode()'s callers catch shell::ArgError to
    // reject the call.
    if (need == Need::Required)
        return json(shell::arg<T>(call, key));
    auto v = shell::opt_arg<T>(call, key);
    // An optional parameter the call lacks becomes JSON null rather than being left out, which is
    // why bodies test is_null or is_number.
    return v ? json(*v) : json(nullptr);
}

// Runs an asynchronous command to its reply.
runtime::Task<void> run_async(Command const* command, Context ctx, shell::Invoke call)
{
    json args;
    try {
        // Decoding happens inside the task, so a bad argument on an asynchronous command is
        // rejected from here, not from dispatch().
        args = decode(call, *command);
    } catch (shell::ArgError const& e) {
        call.reject(e.what());
        co_return;
    }
    try {
        // The ordered body is chosen when present; otherwise the plain async body answers.
        if (command->ordered_async)
            call.reply(co_await command->ordered_async(ctx, std::move(args)));
        else
            call.reply(co_await command->async(ctx, std::move(args)));
    } catch (std::exception const& e) {
        // Any exception from the body still answers the call, as an error prefixed with the
        // command name, e.g. "diag_export task: <what>".
        call.reply(util::error(std::string(command->name) + " task: " + e.what()));
    }
}

}

std::vector<Command> const& table()
{
    // Built once on first use; function-local static initialisation is thread-safe, and the vector
    // is never changed afterwards, so find()'s pointers into it stay valid for the whole run.
    static std::vector<Command> const t = build_table();
    return t;
}

Command const* find(std::string_view name)
{
    auto const& t = table();
    // Linear search that returns the first match; a duplicated name would leave later entries
    // unreachable.
    auto it = std::find_if(t.begin(), t.end(), [&](Command const& c) { return c.name == name; });
    return it == t.end() ? nullptr : &*it;
}

json decode(shell::Invoke const& call, Command const& command)
{
    // Always an object, so a command with no parameters gets {}.
    json out = json::object();
    for (auto const& p : command.params) {
        std::string key(p.key);
        switch (p.type) {
        case Type::String:
            out[key] = read_param<std::string>(call, key, p.need);
            break;
        case Type::Bool:
            out[key] = read_param<bool>(call, key, p.need);
            break;
        case Type::Unsigned:
            out[key] = read_param<std::uint64_t>(call, key, p.need);
            break;
        case Type::Number:
            out[key] = read_param<double>(call, key, p.need);
            break;
        case Type::Any:
            out[key] = read_param<json>(call, key, p.need);
            break;
        }
    }
    return out;
}

bool dispatch(shell::Shell& app, state::SharedState const& state, shell::Invoke const& call)
{
    Command const* command = find(call.name());
    // Returning false tells the caller this dispatcher did not take the call.
    if (!command || !command->built())
        return false;
    Context ctx { app, state };
    // Asynchronous commands skip decoding here; run_async decodes on the task.
    if (command->kind == Kind::Async) {
        // run_async answers the call on every ordinary failure; the guard records what escapes it.
        health::spawn_guarded(state, "commands", run_async(command, ctx, call), health::Beat::No);
        return true;
    }
    json args;
    try {
        args = decode(call, *command);
    } catch (shell::ArgError const& e) {
        call.reject(e.what());
        return true;
    }
    // As in run_async, the ordered body wins when the entry has one.
    if (command->ordered)
        call.reply(command->ordered(ctx, args));
    else
        call.reply(command->sync(ctx, args));
    return true;
}

}
