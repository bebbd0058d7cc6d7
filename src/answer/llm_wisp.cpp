// The wisp's suggestion, the model side: the session context, the screen task, the language and the
// completion request on the "wisp" lane. The context and the screen task are gathered by the wisp's
// trigger task; the request runs as the wisp's suggestion task. What the wisp shows of the result is
// the wisp's own business: this side only records the request and hands back its code or failure.
#include "answer/wisp_model.hpp"

#include "answer/route.hpp"
#include "answer/screen.hpp"
#include "answer/usage.hpp"
#include "core/diag.hpp"
#include "core/health.hpp"
#include "core/journal.hpp"
#include "core/timings.hpp"
#include "legends/legend.hpp"
#include "net/http.hpp"

#include <algorithm>
#include <array>

namespace llm {

namespace {

// How much of the session goes into the suggestion's context.
constexpr std::size_t k_context_lines = 20;
constexpr std::size_t k_context_messages = 12;
constexpr std::size_t k_context_exchanges = 4;
constexpr std::size_t k_context_legend_chars = 3000;
constexpr std::size_t k_wisp_context_chars = 6000;
// How much of the code around the caret goes into the request.
constexpr std::size_t k_before_chars = 4000;
constexpr std::size_t k_after_chars = 400;
constexpr std::uint32_t k_wisp_max_tokens = 3000;
constexpr double k_wisp_temperature = 0.1;

struct Markers {
    char const* language;
    std::array<char const*, 3> markers; // nullptr ends a shorter list
};

// Searched in this order: the first language with any marker wins, wherever the marker stands.
constexpr auto k_markers = std::to_array<Markers>({
    { "python", { "def ", "self.", "elif " } },
    { "javascript", { "function ", "=>", "const " } },
    { "rust", { "fn ", "let mut", nullptr } },
    { "go", { "func ", "package ", nullptr } },
    { "java", { "public class", "System.out", nullptr } },
    { "cpp", { "#include", "std::", nullptr } },
});

std::optional<std::string> marked_language(std::initializer_list<std::string_view> texts)
{
    for (auto const& entry : k_markers) {
        for (char const* marker : entry.markers) {
            if (!marker)
                break;
            for (auto text : texts) {
                if (text.find(marker) != std::string_view::npos)
                    return std::string(entry.language);
            }
        }
    }
    return std::nullopt;
}

// The text without the white space at its end.
std::string trim_end(std::string const& text)
{
    std::string trimmed = util::trim(text);
    if (trimmed.empty())
        return trimmed;
    // The trimmed text begins at the first character that is not white space, so its first occurrence
    // is where it stands in the whole text.
    return text.substr(0, text.find(trimmed) + trimmed.size());
}

template<class T>
std::vector<T> last_of(std::vector<T> const& list, std::size_t n)
{
    return std::vector<T>(list.end() - std::ptrdiff_t(std::min(n, list.size())), list.end());
}

struct Completion {
    std::string code;
    json usage;
};

// One request on the "wisp" lane and its reply, as the cleaned code or the user's failure message.
runtime::Task<Result<Completion>> wisp_request(state::SharedState state, route::Route route, json body)
{
    if (!state->http)
        co_return util::error("network: no HTTP client");
    http::Request request(route.url, http::Verb::post);
    request.headers = route::headers(route, "wisp");
    request.body = util::dump(body);

    auto answered = co_await request_json(*state->http, std::move(request));
    if (auto const* failure = std::get_if<RequestFailure>(&answered))
        co_return util::error(failure->message);
    json* reply = &std::get<json>(answered);
    auto code = clean_wisp_reply(reply_text(*reply));
    if (!code)
        co_return code.error();
    json usage = reply->is_object() && reply->contains("usage") ? (*reply)["usage"] : json(nullptr);
    co_return Completion { std::move(*code), std::move(usage) };
}

}

std::string wisp_context(state::AppState& state)
{
    auto lines = state.transcript.with([](std::vector<state::TranscriptLine> const& all) {
        std::vector<std::string> out;
        for (auto const& line : last_of(all, k_context_lines))
            out.push_back(line.text);
        return out;
    });
    auto messages = state.chat.with([](std::vector<state::ChatMsg> const& all) { return last_of(all, k_context_messages); });
    auto exchanges = state.recent_exchanges.with([](std::vector<state::ChatMsg> const& all) {
        std::vector<std::string> out;
        for (auto const& e : last_of(all, k_context_exchanges))
            out.push_back(e.content);
        return out;
    });

    std::string context;
    std::string legend_text = legend::cap_chars(legend::load_active(state.config.data_dir), k_context_legend_chars);
    if (!util::is_blank(legend_text))
        context += "Candidate legend (" + legend::active(state.config.data_dir) + "):\n" + legend_text + "\n\n";
    if (!lines.empty()) {
        context += "Interview transcript (recent):\n";
        for (auto const& line : lines)
            context += util::trim(line) + "\n";
        context += "\n";
    }
    if (!messages.empty()) {
        context += "Conversation:\n";
        for (auto const& m : messages)
            context += m.role + ": " + util::trim(m.content) + "\n";
        context += "\n";
    }
    if (!exchanges.empty()) {
        context += "Screen captures read:\n";
        for (auto const& e : exchanges)
            context += util::trim(e) + "\n";
        context += "\n";
    }
    return util::first_chars(trim_end(context), k_wisp_context_chars);
}

runtime::Task<std::optional<state::ScreenTask>> wisp_screen(shell::Shell& app, state::SharedState state, bool automatic)
{
    auto pinned = state->pinned_problem.get();
    auto began = Clock::now();
    std::optional<state::ScreenTask> task = pinned;
    // An automatic trigger never starts a screen capture the user has not allowed.
    bool may_read = !automatic || state->screen_granted.load();
    if (!task && may_read)
        task = co_await screen_task(app, state);

    json record { { "ms", util::ms_since(began) }, { "source", pinned ? "pinned" : "screen" } };
    if (task) {
        record["lang"] = task->lang;
        record["task_len"] = util::char_count(task->task);
    } else {
        record["task"] = nullptr;
    }
    if (state->journal)
        state->journal->event("wisp_screen", std::move(record));
    co_return task;
}

std::string wisp_language(std::optional<state::ScreenTask> const& screen, std::string_view before, std::string_view after,
    std::string_view context, std::string_view editor_language)
{
    if (screen) {
        std::string lang = util::trim(screen->lang);
        if (!lang.empty() && util::ascii_lower(lang) != "none")
            return util::ascii_lower(lang);
    }
    if (auto found = marked_language({ before, after }))
        return *found;
    if (auto found = marked_language({ context }))
        return *found;
    std::string editor = util::ascii_lower(util::trim(editor_language));
    if (editor.empty() || editor == "html")
        return "text";
    return editor;
}

std::vector<json> wisp_messages(WispPrompt const& prompt)
{
    std::string editor = prompt.editor.empty() ? "a code editor" : prompt.editor;
    std::string system = "You are a precise code completion engine inside " + editor
        + ". Continue the code at the caret, in the context of the interview session given by the user. Output ONLY the code "
          "to insert: no prose, no markdown fences, no explanation, no repetition of the prefix. Never restate what is "
          "already above the caret (imports, comments, class or ListNode definitions) and do not start with a blank line: "
          "begin exactly at the caret. Prefer 1-40 lines when the task needs the whole function; otherwise keep it minimal. "
          "Match the surrounding language and style. Language: "
        + prompt.language + ".";
    if (prompt.screen)
        system += " The screen task outranks the session context; never answer a task that is not on screen.";

    std::string user;
    if (prompt.screen)
        user += "Current task on screen (authoritative; ignore any other task mentioned later):\n" + prompt.screen->task + "\n\n";
    user += "Session context (what the interview is about):\n" + prompt.context;
    user += "\n\nCode before the caret:\n```\n" + util::last_chars(prompt.before, k_before_chars);
    user += "\n```\n\nCode after the caret:\n```\n" + util::first_chars(prompt.after, k_after_chars);
    user += "\n```\n\nWrite the next code only.";

    return {
        json { { "content", std::move(system) }, { "role", "system" } },
        json { { "content", std::move(user) }, { "role", "user" } },
    };
}

Result<std::string> clean_wisp_reply(std::string_view content)
{
    std::string text = util::trim(content);
    std::string code = text;
    if (text.starts_with("```")) {
        std::vector<std::string> lines;
        std::size_t from = 0;
        while (true) {
            auto end = text.find('\n', from);
            std::string line = text.substr(from, end == std::string::npos ? std::string::npos : end - from);
            if (end != std::string::npos && !line.empty() && line.back() == '\r')
                line.pop_back();
            lines.push_back(std::move(line));
            if (end == std::string::npos)
                break;
            from = end + 1;
        }
        lines.erase(lines.begin());
        if (!lines.empty() && util::trim(lines.back()) == "```")
            lines.pop_back();
        code.clear();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i > 0)
                code += '\n';
            code += lines[i];
        }
    }
    if (util::is_blank(code))
        return util::error("empty completion");
    return Result<std::string>(boost::system::in_place_value, std::move(code));
}

runtime::Task<Result<std::string>> complete_wisp(shell::Shell& app, state::SharedState state, WispPrompt prompt,
    std::uint64_t gen, Clock::time_point trigger_start)
{
    auto began = Clock::now();
    route::Route route = route::Route::resolve(state->config);
    auto messages = wisp_messages(prompt);

    Result<Completion> outcome = util::error("network: no attempt was made");
    std::string model;
    Clock::time_point attempt_began = began;
    for (auto const& attempt : route::Route::attempts(state->config.wisp_ladder)) {
        attempt_began = Clock::now();
        model = attempt.model;
        json body {
            { "max_tokens", k_wisp_max_tokens },
            { "messages", messages },
            { "model", attempt.model },
            { "temperature", k_wisp_temperature },
        };
        outcome = co_await wisp_request(state, route, route::Route::decorate("wisp", std::move(body)));
    }

    if (outcome) {
        std::string const& code = outcome->code;
        json const& usage = outcome->usage;
        record_usage_ex(app, *state, "wisp", model.empty() ? "wisp" : model, usage_count(usage, "prompt_tokens").value_or(0),
            usage_count(usage, "completion_tokens").value_or(code.size() / 4), std::nullopt, util::ms_since(attempt_began));
    }

    std::uint64_t chars = outcome ? util::char_count(outcome->code) : 0;
    diag::event(*state, "wisp_llm", json {
                                { "chars", chars },
                                { "err", outcome ? json(nullptr) : json(outcome.error().message) },
                                { "gen", gen },
                                { "ms", util::ms_since(began) },
                                { "ok", bool(outcome) },
                                { "sinceTriggerMs", util::ms_since(trigger_start) },
                            });
    if (!outcome) {
        std::string const& message = outcome.error().message;
        if (state->journal)
            state->journal->event("wisp_failed", json { { "error", message } });
        if (state->health)
            state->health->fail("wisp", message);
        co_return outcome.error();
    }
    std::string code = std::move(outcome->code);
    if (state->journal) {
        auto lines = std::size_t(std::count(code.begin(), code.end(), '\n')) + 1;
        state->journal->event("wisp_done", json { { "chars", chars }, { "lines", lines }, { "ms", util::ms_since(began) } });
    }
    co_return Result<std::string>(boost::system::in_place_value, std::move(code));
}

}
