// One streamed attempt of an answer against the relay: the request, the four time limits, the event
// stream turned into "answer" deltas, and the result.
#include "answer/stream.hpp"

#include "answer/event.hpp"
#include "base/circuit.hpp"
#include "base/util.hpp"
#include "core/diag.hpp"
#include "core/health.hpp"
#include "core/journal.hpp"
#include "net/http.hpp"
#include "net/sse.hpp"
#include "shell/shell.hpp"

#include <algorithm>

namespace llm {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// The HTTP client's own total limit sits past the answer's budget so that the budget, which ends an
// answer as a success, always fires first.
constexpr auto k_client_slack = std::chrono::seconds(5);

Duration remaining_budget(LimitClock const& clock, Lane const& lane, Clock::time_point question_at)
{
    auto left = lane.total_timeout - (clock.now() - question_at);
    return left > Duration::zero() ? left : Duration::zero();
}

// What the lines of the stream have told so far.
struct StreamState {
    std::string text;
    std::string pending;
    std::string reasoning;
    std::optional<std::string> finish_reason;
    std::uint64_t prompt_tokens { 0 };
    std::uint64_t completion_tokens { 0 };
    std::optional<double> cost;
    std::optional<std::uint64_t> first_token_ms;
    Clock::time_point last_flush;
    std::optional<std::string> error;
    std::size_t text_chars { 0 };
    std::size_t reasoning_chars { 0 };
    bool cut { false };
};

// Appends a piece to text kept up to k_answer_keep_chars characters; returns the part that was kept.
std::string keep_within(std::string& text, std::size_t& chars, std::string_view piece, bool& cut)
{
    std::size_t n = util::char_count(piece);
    if (chars + n <= k_answer_keep_chars) {
        text += piece;
        chars += n;
        return std::string(piece);
    }
    cut = true;
    std::string kept = util::first_chars(piece, k_answer_keep_chars - chars);
    text += kept;
    chars = k_answer_keep_chars;
    return kept;
}

// The attempt's request: the body sent on the lane to the route, the wait for the headers capped by what
// remains of the budget.
http::Request stream_request(Lane const& lane, route::Route const& route, json body, Duration budget)
{
    std::string const lane_name = lane.name();
    http::Request request;
    request.method = http::Verb::post;
    request.url = route.url;
    request.headers = route::headers(route, lane_name);
    request.body = util::dump(route::Route::decorate(lane_name, std::move(body)));
    request.headers_timeout = std::min(lane.headers_timeout, budget);
    request.total_timeout = budget + k_client_slack;
    return request;
}

// What the user is told when the request got no response.
std::string send_failure(http::Error const& error)
{
    if (error.timed_out())
        return k_msg_no_headers;
    if (error.token_withheld)
        return k_msg_token_withheld;
    return k_msg_unreachable;
}

// The answer of a finished stream; counts the relay did not send are estimated from the text.
Answer answer_of(StreamState s, std::size_t excerpt_bytes, std::string model, std::uint64_t first_token_ms)
{
    Answer answer;
    answer.completion_tokens = s.completion_tokens ? s.completion_tokens : util::char_count(s.text) / 4;
    answer.prompt_tokens = s.prompt_tokens ? s.prompt_tokens : (excerpt_bytes + s.text.size()) / 4;
    answer.first_token_ms = first_token_ms;
    answer.text = std::move(s.text);
    answer.cut = s.cut;
    answer.finish_reason = std::move(s.finish_reason);
    answer.model = std::move(model);
    answer.cost = s.cost;
    return answer;
}

// Takes what one payload said into the state, the reasoning kept up to its cap; returns the payload's
// answer text, which the caller keeps, and nothing once the payload failed the answer.
std::string absorb(StreamState& s, StreamEvent event)
{
    if (event.error) {
        s.error = std::move(event.error);
        return {};
    }
    if (event.prompt_tokens)
        s.prompt_tokens = *event.prompt_tokens;
    if (event.completion_tokens)
        s.completion_tokens = *event.completion_tokens;
    if (event.cost)
        s.cost = event.cost;
    if (event.finish_reason)
        s.finish_reason = std::move(event.finish_reason);
    if (event.reasoning && s.reasoning_chars < k_answer_keep_chars) {
        bool reasoning_cut = false;
        keep_within(s.reasoning, s.reasoning_chars, *event.reasoning, reasoning_cut);
    }
    return std::move(event.content);
}

}

StreamEvent parse_stream_event(std::string_view payload)
{
    StreamEvent out;
    // The line cap bounds the size already; a payload nested deeper than any real one fails the answer.
    if (util::json_depth(payload, k_max_payload_depth) > k_max_payload_depth) {
        out.error = k_msg_nested_too_deep;
        return out;
    }
    auto event = json::parse(payload, nullptr, false);
    if (!event.is_object())
        return out;
    if (auto it = event.find("error"); it != event.end()) {
        out.error = util::dump(*it);
        return out;
    }
    if (auto it = event.find("usage"); it != event.end() && !it->is_null() && it->is_object()) {
        if (auto p = it->find("prompt_tokens"); p != it->end() && p->is_number_unsigned())
            out.prompt_tokens = p->get<std::uint64_t>();
        if (auto c = it->find("completion_tokens"); c != it->end() && c->is_number_unsigned())
            out.completion_tokens = c->get<std::uint64_t>();
        if (auto c = it->find("cost"); c != it->end() && c->is_number())
            out.cost = c->get<double>();
    }
    auto choices = event.find("choices");
    if (choices == event.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object())
        return out;
    auto const& choice = (*choices)[0];
    if (auto f = choice.find("finish_reason"); f != choice.end() && f->is_string())
        out.finish_reason = f->get<std::string>();
    auto delta = choice.find("delta");
    if (delta == choice.end() || !delta->is_object())
        return out;
    if (auto r = delta->find("reasoning"); r != delta->end() && r->is_string())
        out.reasoning = r->get<std::string>();
    if (auto c = delta->find("content"); c != delta->end() && c->is_string())
        out.content = c->get<std::string>();
    return out;
}

runtime::Task<http::Result<http::Response>> LimitClock::send(http::Client& client, http::Request request) const
{
    co_return co_await client.send(std::move(request));
}

runtime::Task<http::Result<http::Response::Chunk>> LimitClock::next_chunk_within(http::Response& response, Duration wait) const
{
    co_return co_await response.next_chunk_within(wait);
}

runtime::Task<Outcome> attempt_once(shell::Shell& app, state::SharedState state, std::string question, std::uint64_t id,
    Lane lane, std::string model, route::Route route, Clock::time_point question_at)
{
    // The lane is a parameter of this task, so the reference stays valid for its whole run.
    auto const& clock = runtime::clock_or_real(lane.clock);
    auto const started = clock.now();
    std::string const lane_name = lane.name();

    auto budget = remaining_budget(clock, lane, question_at);
    if (budget == Duration::zero())
        co_return Failed { k_msg_timed_out };

    std::string excerpt;
    json body = request_body(lane, model, request_messages(*state, lane, question, &excerpt));
    if (!state->http)
        co_return Failed { k_msg_unreachable };
    auto sent = co_await clock.send(*state->http, stream_request(lane, route, std::move(body), budget));
    if (!sent)
        co_return Failed { send_failure(sent.error()) };
    http::Response response = std::move(*sent);

    if (!response.ok()) {
        auto text = co_await response.text();
        std::string reply_body = text ? std::move(*text) : std::string();
        co_return Failed { route::failure(std::uint16_t(response.status()), reply_body) };
    }

    StreamState s;
    s.last_flush = clock.now();
    sse::Parser parser;

    // A newer question may have taken the card while text sat pending: that text belongs to no answer
    // on screen any more and would open the next one.
    auto flush = [&] {
        if (s.pending.empty())
            return;
        if (state->answer_gen.load() != id) {
            s.pending.clear();
            return;
        }
        app.emit(k_answer_event, answer_delta(s.pending, id));
        add_shown(*state, id, s.pending);
        s.pending.clear();
        s.last_flush = clock.now();
    };

    // One "data:" payload of the stream.
    auto on_payload = [&](std::string_view payload) {
        if (s.error)
            return;
        std::string piece = absorb(s, parse_stream_event(payload));
        if (piece.empty())
            return;
        if (!s.first_token_ms) {
            s.first_token_ms = util::ms_since(started, clock.now());
            diag::event(*state, "answer_first", json { { "gen", id }, { "lane", lane_name }, { "model", model }, { "ms", *s.first_token_ms } });
        }
        // Past the cap the answer is cut: the card, the journal and later requests get its start only.
        s.pending += keep_within(s.text, s.text_chars, piece, s.cut);
        if (s.cut || clock.now() - s.last_flush >= k_flush_every || s.pending.size() > k_flush_bytes)
            flush();
    };

    for (;;) {
        if (state->answer_gen.load() != id)
            co_return Cancelled {};
        budget = remaining_budget(clock, lane, question_at);
        if (budget == Duration::zero()) {
            state->health->log().write("warn", "llm_total_timeout", json::object());
            break;
        }
        Duration limit = lane.gap_timeout;
        if (!s.first_token_ms) {
            limit = lane.first_content_timeout - (clock.now() - started);
            if (limit <= Duration::zero())
                co_return Failed { k_msg_timed_out };
        }
        // Whatever the stream does, text held back to coalesce the card's updates is shown once the
        // interval has passed, and shown text the journal lacks is journaled once it falls due: the
        // wait ends by then.
        if (clock.now() - s.last_flush >= k_flush_every)
            flush();
        std::optional<Duration> wake = add_shown(*state, id, {});
        if (!s.pending.empty())
            wake = std::min(wake.value_or(Duration::max()), k_flush_every - (clock.now() - s.last_flush));
        Duration wait = std::min(budget, limit);
        bool const wakes = wake && *wake < wait;
        if (wakes)
            wait = std::max(*wake, Duration::zero());
        auto chunk = co_await clock.next_chunk_within(response, wait);
        if (!chunk)
            co_return Failed { "stream: " + chunk.error().message };
        if (chunk->kind == http::Response::Chunk::Kind::Idle) {
            // Silence past the first text is a stall, which the next pass looks through (a newer
            // question, the end of the budget).
            if (!wakes && !s.first_token_ms)
                co_return Failed { k_msg_timed_out };
            continue;
        }
        if (chunk->kind == http::Response::Chunk::Kind::End)
            break;
        parser.feed(chunk->data, on_payload);
        if (parser.overflowed())
            s.error = k_msg_line_too_long;
        // Text still pending stays unsent: the failure path takes over the card.
        if (s.error)
            co_return Failed { std::move(*s.error) };
        // Nothing after the cut is kept, so nothing more is read; the connection is dropped with the
        // response rather than drained.
        if (s.cut) {
            state->health->log().write("warn", "answer_cut", json { { "chars", s.text_chars } });
            break;
        }
        if (parser.done()) {
            // The relay sends the body's last chunk after "[DONE]"; reading it elsewhere keeps the
            // connection for the next answer without holding this one back.
            health::spawn_guarded(state, "llm", http::drain(std::move(response)), health::Beat::No);
            break;
        }
    }

    // Finishing.
    flush();
    if (state->answer_gen.load() != id)
        co_return Cancelled {};
    if (util::is_blank(s.text)) {
        if (util::is_blank(s.reasoning))
            co_return Failed { k_msg_empty };
        app.emit(k_answer_event, answer_delta(s.reasoning, id));
        s.text = s.reasoning;
        s.cut = s.reasoning_chars >= k_answer_keep_chars;
    }
    state->llm_circuit.with([](circuit::CircuitBreaker& breaker) { breaker.reset(); });
    state->health->ok("llm");

    std::uint64_t const first_token_ms = s.first_token_ms ? *s.first_token_ms : util::ms_since(started, clock.now());
    co_return answer_of(std::move(s), excerpt.size(), model.empty() ? lane_name : model, first_token_ms);
}

void begin_shown(state::AppState& state, std::uint64_t id, std::string const& question)
{
    state.streaming_answer.set(state::StreamingAnswer { .id = id, .question = question });
}

std::optional<std::chrono::milliseconds> add_shown(state::AppState& state, std::uint64_t id, std::string_view piece)
{
    std::uint64_t const now = util::now_ms();
    std::optional<std::chrono::milliseconds> due;
    auto record = state.streaming_answer.with([&](std::optional<state::StreamingAnswer>& shown) -> std::optional<json> {
        if (!shown || shown->id != id)
            return std::nullopt;
        if (!piece.empty()) {
            shown->text += piece;
            shown->at = now;
        }
        // The copy for the start after a crash: a second's text at most is lost, with one record a second.
        if (shown->text.size() == shown->journaled_size)
            return std::nullopt;
        // A clock set back counts as a second gone by.
        if (shown->journaled_at != 0 && now >= shown->journaled_at && now - shown->journaled_at < k_shown_journal_every_ms) {
            due = std::chrono::milliseconds(shown->journaled_at + k_shown_journal_every_ms - now);
            return std::nullopt;
        }
        shown->journaled_at = now;
        shown->journaled_size = shown->text.size();
        return json { { "id", id }, { "text", shown->text } };
    });
    if (record)
        state.journal->event(k_shown_kind, std::move(*record));
    return due;
}

void end_shown(state::AppState& state, std::uint64_t id)
{
    state.streaming_answer.with([&](std::optional<state::StreamingAnswer>& shown) {
        if (shown && shown->id == id)
            shown.reset();
    });
}

}
