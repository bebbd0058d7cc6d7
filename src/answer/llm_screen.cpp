// The screen: the problem pin, screen help and the deeper answer, and the calls through which the answer
// engine reaches the wisp's notices and the capture helper's screenshots (the state's links). The
// readings run as tasks on the shared runtime; shrinking a screenshot (platform/picture.hpp) is blocking
// work for the blocking pool. The last successful problem reading is cached by the hash of its
// screenshot text for the life of the process.
#include "answer/screen.hpp"

#include "answer/event.hpp"
#include "answer/lanes.hpp"
#include "answer/route.hpp"
#include "answer/run.hpp"
#include "answer/usage.hpp"
#include "base/siphash.hpp"
#include "core/diag.hpp"
#include "core/journal.hpp"
#include "core/timings.hpp"
#include "net/http.hpp"
#include "platform/picture.hpp"
#include "shell/shell.hpp"

#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <mutex>
#include <vector>

namespace llm {

namespace {

// The last successful problem reading: the hash of its screenshot text and what was read from it. One
// for the process, kept for its life: a screen already read is not sent again, whichever run asks.
state::Locked<std::optional<std::pair<std::uint64_t, state::ScreenTask>>> LAST;

constexpr auto k_pin_notice_reading = std::chrono::milliseconds(6000);
constexpr auto k_pin_notice = std::chrono::milliseconds(4000);
constexpr auto k_deepen_notice = std::chrono::milliseconds(4000);
constexpr std::size_t k_pin_preview_chars = 120;
constexpr std::uint32_t k_pin_max_tokens = 600;
constexpr std::uint32_t k_help_max_tokens = 1500;

constexpr char k_help_question[] = "Screen help";
constexpr char k_capture_failed[] = "Screen capture failed — grant Screen Recording, then retry.";
constexpr char k_capture_empty[] = "Screen capture returned no image.";

// A "vision" request: the two plain headers, the body with its lane, and a limit on the wait for the
// headers. The body then gets the client's own allowance on top, so a headers limit longer than the
// client's total time-out is not cut short by it.
http::Request vision_request(state::AppState const& state, route::Route const& route, json body, Duration headers_limit)
{
    http::Request request(route.url, http::Verb::post);
    request.headers = route::headers(route, "vision");
    request.body = util::dump(route::Route::decorate("vision", std::move(body)));
    request.headers_timeout = headers_limit;
    request.total_timeout = headers_limit + state.http->options().total_timeout;
    return request;
}

json image_message(std::string const& text, std::string const& base64_png)
{
    return json {
        { "content",
            json::array({
                json { { "text", text }, { "type", "text" } },
                json { { "image_url", json { { "url", "data:image/png;base64," + base64_png } } }, { "type", "image_url" } },
            }) },
        { "role", "user" },
    };
}

// The string member of an object, or nothing.
std::optional<std::string> string_member(json const& object, char const* key)
{
    if (!object.is_object() || !object.contains(key) || !object[key].is_string())
        return std::nullopt;
    return object[key].get<std::string>();
}

}

void show_notice(shell::Shell& app, state::SharedState const& state, std::string text, std::chrono::milliseconds duration)
{
    state::call_link(state->links.notice, state::do_nothing, app, state, std::move(text), duration);
}

std::vector<std::string> own_regions(shell::Shell& app)
{
    std::vector<std::string> out;
    for (auto const& window : app.windows()) {
        if (!window)
            continue;
        std::optional<shell::WindowGeometry> g = window->known_geometry();
        if (!g) {
            auto visible = window->is_visible();
            auto position = window->outer_position();
            auto size = window->inner_size();
            if (!visible || !position || !size)
                continue;
            g = shell::WindowGeometry { *visible, *position, *size, 1.0 };
        }
        if (!g->visible || g->size.width < 1 || g->size.height < 1)
            continue;
        // The page, not the frame: a title bar greyed instead would leave the page's bottom rows shown.
        auto const page = g->page();
        out.push_back(std::to_string(page.x) + "," + std::to_string(page.y) + "," + std::to_string(g->size.width) + ","
            + std::to_string(g->size.height));
    }
    return out;
}

runtime::Task<std::optional<std::string>> take_screenshot(shell::Shell& app, state::SharedState state, int fit)
{
    // Without a taker there is nothing to cover: the windows are not even looked at.
    if (!state->links.screenshot)
        co_return std::nullopt;
    // Covered rather than hidden: hiding the card for the grab would make it flicker.
    auto covered = own_regions(app);
    co_return co_await state->links.screenshot(state, std::move(covered), fit);
}


std::uint64_t screenshot_hash(std::string_view text)
{
    std::string bytes(text);
    bytes.push_back('\xff');
    return siphash::hash(1, 3, 0, 0, bytes);
}

std::optional<state::ScreenTask> parse_screen_task(std::string_view reply)
{
    std::string lang;
    std::string task;
    std::string* current = nullptr;
    std::size_t from = 0;
    while (from <= reply.size()) {
        auto end = reply.find('\n', from);
        std::string_view raw = reply.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
        from = end == std::string_view::npos ? reply.size() + 1 : end + 1;
        if (!raw.empty() && raw.back() == '\r')
            raw.remove_suffix(1);

        std::string line = util::trim(raw);
        auto bullets = line.find_first_not_of("*-` ");
        line = util::trim(bullets == std::string::npos ? std::string_view() : std::string_view(line).substr(bullets));
        if (line.empty())
            continue;
        auto field = [&](std::string& target) {
            target = util::trim(std::string_view(line).substr(5));
            current = &target;
        };
        if (line.size() >= 5 && (line.starts_with("LANG:") || line.starts_with("Lang:"))) {
            field(lang);
        } else if (line.size() >= 5 && (line.starts_with("TASK:") || line.starts_with("Task:"))) {
            field(task);
        } else if (current) {
            if (!current->empty())
                *current += ' ';
            *current += line;
        }
    }
    task = util::trim(task);
    if (task.empty() || boost::beast::iequals(task, "NONE"))
        return std::nullopt;
    lang = util::trim(lang);
    while (!lang.empty() && (lang.back() == '.' || lang.back() == ','))
        lang.pop_back();
    return state::ScreenTask { std::move(lang), std::move(task) };
}

std::string downscale(std::string const& base64_png, diag::Recorder* diag)
{
    // A shrink that fails sends the picture as it came, and says why in the diagnostics log.
    auto shrunk = platform::shrink_png(base64_png, k_pin_max_side);
    if (!shrunk) {
        if (diag)
            diag->event("screen_shrink_failed", json { { "reason", shrunk.error().message } });
        return base64_png;
    }
    return std::move(*shrunk).value_or(base64_png);
}

runtime::Task<std::optional<state::ScreenTask>> screen_task(shell::Shell& app, state::SharedState state)
{
    route::Route route = route::resolve_route(state->config);
    // Taken at the size it is sent at: nothing is encoded only to be decoded and scaled again.
    auto shot = co_await take_screenshot(app, state, k_pin_max_side);
    if (!shot || shot->size() < k_min_shot_bytes)
        co_return std::nullopt;

    std::uint64_t const hash = screenshot_hash(*shot);
    auto cached = LAST.with([hash](auto const& last) -> std::optional<state::ScreenTask> {
        if (last && last->first == hash)
            return last->second;
        return std::nullopt;
    });
    if (cached)
        co_return cached;

    std::string small;
    if (auto side = platform::png_longer_side(*shot); side && *side <= k_pin_max_side) {
        small = std::move(*shot);
    } else {
        // A taker that did not scale (or a text that is not a PNG, which the shrink reports).
        // A named job: g++ 12 destroys a lambda temporary inside a co_await expression twice.
        auto job = [shot = std::move(*shot), state]() -> std::string {
            try {
                return downscale(shot, state->diag.get());
            } catch (std::exception const& e) {
                diag::event(*state, "screen_shrink_failed", json { { "reason", e.what() } });
                return "";
            }
        };
        small = co_await runtime::spawn_blocking(std::move(job));
    }
    if (small.size() < k_min_shot_bytes || !state->http)
        co_return std::nullopt;

    json body {
        { "max_tokens", k_pin_max_tokens },
        { "messages", json::array({ json { { "content", k_pin_prompt }, { "role", "system" } }, image_message("What is on screen?", small) }) },
        { "model", "" },
    };
    auto reply = co_await state->http->send_for_json(vision_request(*state, route, std::move(body), state->timings.llm_screen.pin_headers));
    if (!reply)
        co_return std::nullopt;
    std::string text = util::trim(reply_text(*reply));
    if (text.empty())
        text = util::trim(reply_text(*reply, "reasoning"));

    auto task = parse_screen_task(text);
    if (task)
        LAST.set(std::pair { hash, *task });
    co_return task;
}

runtime::Task<void> pin_problem(shell::Shell& app, state::SharedState state)
{
    show_notice(app, state, "reading the screen…", k_pin_notice_reading);
    auto task = co_await screen_task(app, state);
    if (!task) {
        // The problem pinned before, if any, stays.
        state->journal->event("problem_pin_failed", json { { "error", k_pin_failed } });
        show_notice(app, state, k_pin_failed, k_pin_notice);
        co_return;
    }
    state::ScreenTask pinned { task->lang, util::first_chars(task->task, k_pinned_chars) };
    state->pinned_problem.set(pinned);
    state->journal->event("problem_pin",
        json {
            { "chars", util::char_count(pinned.task) },
            { "lang", pinned.lang },
            { "preview", util::first_chars(pinned.task, k_pin_preview_chars) },
        },
        true);
    show_notice(app, state, "problem: " + pinned.task, k_pin_notice);
}

runtime::Task<Result<>> ask_screen(shell::Shell& app, state::SharedState state)
{
    route::Route route = route::resolve_route(state->config);
    auto shot = co_await take_screenshot(app, state);
    if (!shot)
        co_return util::error(k_capture_failed);
    if (shot->size() < k_min_shot_bytes)
        co_return util::error(k_capture_empty);

    app.emit("question", json { { "text", k_help_question } });
    app.emit(k_answer_event, answer_start());
    auto began = Clock::now();

    json messages = json::array({ json { { "content", k_help_prompt }, { "role", "system" } } });
    for (auto& m : chat_messages(*state))
        messages.push_back(std::move(m));
    // The picture goes at full size: screen help reads small print a shrunk picture would lose.
    messages.push_back(image_message("Help me.", *shot));
    json body {
        { "max_tokens", k_help_max_tokens },
        { "messages", std::move(messages) },
        { "model", "" },
        { "reasoning", json { { "enabled", false } } },
    };
    shot.reset();

    if (!state->http)
        co_return util::error("Screen help failed: no HTTP client");
    auto sent = co_await state->http->send(vision_request(*state, route, std::move(body), state->timings.llm_screen.help_headers));
    if (!sent) {
        if (sent.error().timed_out())
            co_return util::error("Screen help timed out.");
        co_return util::error("Screen help failed: " + sent.error().message);
    }
    // The status is not looked at: a relay error reply carries its own message, read below.
    http::Response response = std::move(*sent);
    auto reply = co_await response.json();
    if (!reply)
        co_return util::error("Screen help failed: " + reply.error().message);

    std::string content = util::trim(reply_text(*reply));
    if (content.empty()) {
        std::optional<std::string> relay_message;
        if (reply->is_object() && reply->contains("error"))
            relay_message = string_member((*reply)["error"], "message");
        co_return util::error("Screen help: " + relay_message.value_or("empty response"));
    }

    app.emit(k_answer_event, answer_delta(content));
    app.emit(k_answer_event, answer_done());
    state::chat_push(state->chat, "user", std::string("(screen) ") + k_help_question);
    state::chat_push(state->chat, "assistant", content);
    state->recent_exchanges.with([&](std::vector<state::ChatMsg>& list) {
        list.push_back(state::ChatMsg { "", util::first_chars(content, k_exchange_chars), util::now_ms() });
        if (list.size() > k_exchanges_keep)
            list.erase(list.begin(), list.end() - std::ptrdiff_t(k_exchanges_keep));
    });
    state->journal->event("help_done", json { { "chars", content.size() }, { "latencyMs", util::ms_since(began) }, { "model", "" } }, true);
    co_return Result<> {};
}

runtime::Task<void> screen_help(shell::Shell& app, state::SharedState state)
{
    auto done = co_await ask_screen(app, state);
    if (done)
        co_return;
    std::string const& message = done.error().message;
    state->journal->event("help_failed", json { { "error", message } });
    app.emit(k_answer_event, answer_error(message));
}

runtime::Task<void> ask_deeper(shell::Shell& app, state::SharedState state)
{
    std::optional<std::string> question = state->qa_history.with([](auto const& history) -> std::optional<std::string> {
        if (history.empty())
            return std::nullopt;
        return history.back().first;
    });
    if (!question) {
        question = state->chat.with([](std::vector<state::ChatMsg> const& chat) -> std::optional<std::string> {
            for (auto it = chat.rbegin(); it != chat.rend(); ++it) {
                if (it->role == "user")
                    return it->content;
            }
            return std::nullopt;
        });
    }
    if (!question) {
        if (auto last = state->last_question.get())
            question = last->first;
    }
    if (!question) {
        show_notice(app, state, k_nothing_to_deepen, k_deepen_notice);
        co_return;
    }

    std::uint64_t id = state->answer_gen.fetch_add(1) + 1;
    // The deep answer's budget counts from the press, not from when the question was first heard.
    state->question_at.set(Clock::now());
    state->journal->event("answer_deep", json { { "model", state->config.deep_model }, { "text", *question } }, true);
    Lane lane = deep_lane(*state);
    co_await stream_lane(app, state, std::move(*question), std::move(lane), id, Refine::Yes);
}

}
