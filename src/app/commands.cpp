#include "app/commands.hpp"

#include "app/app.hpp"
#include "listening/audio.hpp"
#include "core/config.hpp"
#include "core/diag.hpp"
#include "core/health.hpp"
#include "answer/llm.hpp"
#include "overlays/overlays.hpp"
#include "listening/session.hpp"
#include "sessions/sessions.hpp"

#include <algorithm>

namespace commands {

namespace {

Result<json> value(json v) { return Result<json>(boost::system::in_place_value, std::move(v)); }
Result<json> null_value() { return value(nullptr); }

// Bodies the dispatcher carries out itself.

Result<util::ordered_json> ordered(util::ordered_json v) { return Result<util::ordered_json>(boost::system::in_place_value, std::move(v)); }

Result<util::ordered_json> get_status(Context const& c, json const&) { return ordered(c.state->status_snapshot().to_json()); }
Result<util::ordered_json> get_health(Context const& c, json const&) { return ordered(c.state->health->snapshot(*c.state).to_ordered_json()); }
Result<util::ordered_json> get_metrics(Context const& c, json const&) { return ordered(c.state->metrics_snapshot().to_json()); }
Result<json> diag_status(Context const&, json const&) { return value(diag::status()); }
Result<json> diag_open(Context const& c, json const&) { return overlays::cmd_diag_open(c.app); }

Result<json> diag_close(Context const& c, json const&)
{
    if (auto w = c.app.window("diag"))
        (void)w->close();
    overlays::set_activation_policy(platform::ActivationPolicy::Accessory);
    overlays::remove_app_menu();
    return null_value();
}

Result<json> diag_prefs(Context const& c, json const& args) { return value(diag::apply_prefs(c.state->config.data_dir, args["patch"])); }

// Bodies of start-up, configuration and settings.

Result<json> get_config(Context const& c, json const&) { return value(config::to_json(c.state->config)); }
Result<json> get_settings(Context const& c, json const&) { return value(c.state->settings.get().to_json()); }
Result<json> set_settings(Context const& c, json const& args) { return value(app::set_settings(c.app, *c.state, args["patch"])); }
Result<json> onboarding_pending(Context const&, json const&) { return value(app::onboarding_pending()); }

// Overlay bodies.

Result<json> toggle_answer(Context const& c, json const&) { return value(overlays::cmd_toggle_answer(c.app)); }
Result<json> set_answer_interactive(Context const& c, json const& args)
{
    return value(overlays::cmd_set_answer_interactive(c.app, args["active"].get<bool>()));
}
Result<json> overlay_info(Context const& c, json const&) { return value(overlays::cmd_overlay_info(c.app)); }

// Capture bodies.

runtime::Task<Result<json>> start_listening(Context c, json args)
{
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

// Replies at once; the answer reaches the page as "answer" events, a failure included.
runtime::Task<Result<json>> ask_manual(Context c, json args)
{
    runtime::spawn(session::ask(c.app, c.state, args["question"].get<std::string>()));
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
    sessions::cancel_prompt(c.app);
    return null_value();
}

Result<json> reveal_session(Context const& c, json const&)
{
    if (auto r = sessions::reveal(*c.state); !r)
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
    co_return null_value();
}

Result<json> new_chat(Context const& c, json const&)
{
    llm::chat_clear(c.app, *c.state);
    return null_value();
}

constexpr Param patch_any { "patch", Type::Any };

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
        { "get_permissions", Async, {} },
        { "request_permissions", Async, {} },
        { "ax_trusted", Sync, {} },
        { "open_accessibility_settings", Sync, {} },
        { "onboarding_pending", Sync, {}, onboarding_pending },
        { "diag_open", Sync, {}, diag_open },
        { "diag_close", Sync, {}, diag_close },
        { "diag_status", Sync, {}, diag_status },
        { "diag_prefs", Sync, { patch_any }, diag_prefs },
        { "diag_tail", Async, { { "limit", Type::Unsigned, Need::Optional } } },
        { "diag_probe", Async, { { "delayMs", Type::Unsigned, Need::Optional } } },
        { "diag_reveal", Async, { { "path", Type::String } } },
        { "diag_export", Async, { { "report", Type::Any } } },
        { "diag_upload", Async, { { "report", Type::Any } } },
        { "ask_manual", Async, { { "question", Type::String } }, nullptr, ask_manual },
        { "start_listening", Async, { { "mode", Type::String } }, nullptr, start_listening },
        { "stop_listening", Async, {}, nullptr, stop_listening },
        { "start_fixture", Async, {}, nullptr, start_fixture },
        { "prompt_session", Sync, {}, prompt_session },
        { "confirm_session_start", Async, {}, nullptr, confirm_session_start },
        { "confirm_session_stop", Async, {}, nullptr, confirm_session_stop },
        { "cancel_session_prompt", Sync, {}, cancel_session_prompt },
        { "reveal_session", Sync, {}, reveal_session },
        { "new_chat", Sync, {}, new_chat },
        { "get_legends", Sync, {} },
        { "set_legend", Sync, { { "name", Type::String } } },
        { "append_legend", Sync, { { "text", Type::String } } },
        { "pick_legend_source", Async, {} },
        { "import_legend_file", Async, { { "path", Type::String } } },
        { "import_legend_folder", Async, { { "path", Type::String } } },
        { "hide_all", Sync, {} },
        { "hide_wisp", Sync, {} },
        { "trigger_wisp", Sync, {} },
        { "wisp_resize", Sync, { { "height", Type::Number } } },
        { "toggle_answer", Sync, {}, toggle_answer },
        { "set_answer_interactive", Sync, { { "active", Type::Bool } }, set_answer_interactive },
        { "overlay_info", Sync, {}, overlay_info },
        { "get_caret", Async, {} },
    };
}

template<class T>
json read_param(shell::Invoke const& call, std::string const& key, Need need)
{
    if (need == Need::Required)
        return json(shell::arg<T>(call, key));
    auto v = shell::opt_arg<T>(call, key);
    return v ? json(*v) : json(nullptr);
}

// Runs an asynchronous command to its reply.
runtime::Task<void> run_async(Command const* command, Context ctx, shell::Invoke call)
{
    json args;
    try {
        args = decode(call, *command);
    } catch (shell::ArgError const& e) {
        call.reject(e.what());
        co_return;
    }
    Result<json> reply = util::error("");
    try {
        reply = co_await command->async(ctx, std::move(args));
    } catch (std::exception const& e) {
        reply = util::error(std::string(command->name) + " task: " + e.what());
    }
    call.reply(std::move(reply));
}

}

std::vector<Command> const& table()
{
    static std::vector<Command> const t = build_table();
    return t;
}

Command const* find(std::string_view name)
{
    auto const& t = table();
    auto it = std::find_if(t.begin(), t.end(), [&](Command const& c) { return c.name == name; });
    return it == t.end() ? nullptr : &*it;
}

std::vector<std::string> missing()
{
    std::vector<std::string> out;
    for (auto const& c : table()) {
        if (!c.built())
            out.emplace_back(c.name);
    }
    return out;
}

json decode(shell::Invoke const& call, Command const& command)
{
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
    if (!command || !command->built())
        return false;
    Context ctx { app, state };
    if (command->kind == Kind::Async) {
        runtime::spawn(run_async(command, ctx, call));
        return true;
    }
    json args;
    try {
        args = decode(call, *command);
    } catch (shell::ArgError const& e) {
        call.reject(e.what());
        return true;
    }
    if (command->ordered)
        call.reply(command->ordered(ctx, args));
    else
        call.reply(command->sync(ctx, args));
    return true;
}

}
