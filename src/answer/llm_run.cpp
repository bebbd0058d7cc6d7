// The answer run, the failure report with its canned answer, the code block hand-off, and the new chat.
#include "answer/run.hpp"

#include "answer/event.hpp"
#include "answer/stream.hpp"
#include "answer/usage.hpp"
#include "base/circuit.hpp"
#include "core/diag.hpp"
#include "core/health.hpp"
#include "core/journal.hpp"
#include "overlays/overlays.hpp"
#include "base/util.hpp"
#include "shell/shell.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

namespace llm {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// qa_history is capped at this many entries. request_messages reads only the last two of them.
constexpr std::size_t k_qa_keep = 6;

// A run stays current only while answer_gen still holds its id. Any later increment, such as the
// one in ask_deeper, makes older runs stale.
bool is_current(state::AppState const& state, std::uint64_t id) { return state.answer_gen.load() == id; }

void push_qa(state::AppState& state, std::string const& question, std::string const& answer)
{
    state.qa_history.with([&](std::vector<std::pair<std::string, std::string>>& history) {
        history.emplace_back(question, answer);
        // The oldest entries are erased so the newest k_qa_keep remain. For example, 7 entries
        // lose the first one.
        if (history.size() > k_qa_keep)
            history.erase(history.begin(), history.end() - std::ptrdiff_t(k_qa_keep));
    });
}

// A deeper answer replaces the earlier answer to the same question where it can.
void refine_history(state::AppState& state, std::string const& question, std::string const& answer)
{
    // Only the latest user message is considered. If it differs from the question, or nothing
    // follows it, nothing is replaced and earlier messages are not searched.
    bool replaced = state.chat.with([&](std::vector<state::ChatMsg>& chat) {
        for (auto it = chat.rbegin(); it != chat.rend(); ++it) {
            if (it->role != "user")
                continue;
            // A reverse iterator's base points one element past it in forward order, which here is
            // the reply to that user message.
            auto next = it.base(); // the message after *it
            if (it->content != question || next == chat.end())
                return false;
            next->content = answer;
            next->ts = util::now_ms();
            return true;
        }
        return false;
    });
    // When no reply was rewritten, the exchange is appended as a new pair, just as a fresh answer
    // would be.
    if (!replaced) {
        state::chat_push(state.chat, "user", question);
        state::chat_push(state.chat, "assistant", answer);
    }

    state.qa_history.with([&](std::vector<std::pair<std::string, std::string>>& history) {
        // If the newest pair is for the same question, its answer is overwritten and the list does
        // not grow. Otherwise the pair is appended and trimmed like push_qa.
        if (!history.empty() && history.back().first == question) {
            history.back().second = answer;
            return;
        }
        history.emplace_back(question, answer);
        if (history.size() > k_qa_keep)
            history.erase(history.begin(), history.end() - std::ptrdiff_t(k_qa_keep));
    });

    // Session-log questions are compared after trimming both sides, so surrounding whitespace does
    // not block a match.
    std::string const wanted = util::trim(question);
    enum class Note { None, Answer, Both };
    // Only the newest Answer entry is examined. If the entry just before it is this question, the
    // answer is rewritten in place and marked not canned, which replaces a canned fallback.
    // Otherwise the search stops at once.
    Note todo = state.session_log.with([&](std::vector<state::SessionEntry>& log) {
        for (auto it = log.rbegin(); it != log.rend(); ++it) {
            if (it->kind != state::EntryKind::Answer)
                continue;
            auto before = std::next(it);
            if (before != log.rend() && before->kind == state::EntryKind::Question && util::trim(before->text) == wanted) {
                it->text = answer;
                it->at = util::now_ms();
                it->canned = state::Canned::No;
                return Note::None;
            }
            break;
        }
        // The log may end with the question and no answer yet. Then only the answer is noted; in
        // every other unmatched case both entries are noted.
        if (!log.empty() && log.back().kind == state::EntryKind::Question && util::trim(log.back().text) == wanted)
            return Note::Answer;
        return Note::Both;
    });
    if (todo == Note::Both)
        state.note(state::EntryKind::Question, question);
    if (todo != Note::None)
        state.note(state::EntryKind::Answer, answer);
}

}

// The question is lowercased and the substrings are tested in order, so the rate-limit check wins.
// For example, "Rate limit per thread" gets the rate-limit text.
std::string_view canned_text(std::string_view question)
{
    std::string q = util::ascii_lower(question);
    if (q.find("rate limit") != std::string::npos)
        return k_canned_rate_limit;
    if (q.find("process") != std::string::npos || q.find("thread") != std::string::npos)
        return k_canned_process;
    return k_canned_story;
}

// The canned answer streams word by word after a start delay. If the run goes stale during that
// delay, it returns without an event. If it goes stale mid-stream, it emits a cancelled event.
runtime::Task<void> mock_answer(shell::Shell& app, state::SharedState state, std::string question, std::uint64_t id,
    Clock::time_point)
{
    std::string_view text = canned_text(question);
    co_await runtime::sleep(k_canned_start_delay);
    if (!is_current(*state, id))
        co_return;
    std::string streamed;
    std::size_t start = 0;
    while (start < text.size()) {
        auto space = text.find(' ', start);
        // Each piece runs through the space that follows its word, so the pieces join back into
        // the exact text. The last piece runs to the end of the text.
        std::size_t end = space == std::string_view::npos ? text.size() : space + 1;
        if (!is_current(*state, id)) {
            app.emit(k_answer_event, answer_cancelled(id));
            co_return;
        }
        std::string piece(text.substr(start, end - start));
        streamed += piece;
        app.emit(k_answer_event, answer_delta(piece, id));
        co_await runtime::sleep(k_canned_piece_delay);
        start = end;
    }
    // The session's files say that these are not words written for the question. Noted before the
    // usage line, so whoever sees the usage finds the answer in the session already.
    state->note(state::EntryKind::Answer, streamed, state::Canned::Yes);
    push_qa(*state, question, streamed);
    // The token count is estimated at one token per four characters. It is reported as both prompt
    // and completion, with the start delay as the first-token time.
    std::uint64_t tokens = text.size() / 4;
    record_usage_ex(app, *state, "answer", k_canned_model, tokens, tokens, std::nullopt,
        std::uint64_t(duration_cast<milliseconds>(k_canned_start_delay).count()));
    app.emit(k_answer_event, answer_done(id));
}

// Every failure is counted, reported to health, the journal and diagnostics, and recorded on the
// circuit breaker. The canned answer then streams under the same id, after the error.
runtime::Task<void> fail(shell::Shell& app, state::SharedState state, std::string question, std::uint64_t id,
    std::string error, Clock::time_point question_at)
{
    state->llm_failures.fetch_add(1);
    state->health->fail("llm", error);
    state->journal->log_error("llm", error, id);
    diag::event(*state, "answer_fail", json { { "error", error }, { "gen", id }, { "ms", util::ms_since(question_at) }, { "questionLen", util::char_count(question) } });
    // failure() reports whether the breaker is open after this failure. When it is, the suffix is
    // appended to the error shown.
    bool open = state->llm_circuit.with([](circuit::CircuitBreaker& breaker) { return breaker.failure(); });
    std::string shown = error + (open ? k_circuit_suffix : "");
    app.emit(k_answer_event, answer_error(shown, id));
    co_await mock_answer(app, std::move(state), std::move(question), id, question_at);
}

runtime::Task<void> stream_lane(shell::Shell& app, state::SharedState state, std::string question, Lane lane,
    std::uint64_t id, Refine refine)
{
    // If no question time was recorded, the budget counts from now.
    auto const question_at = state->question_at.get().value_or(Clock::now());
    std::string const lane_name = lane.name();
    app.emit(k_answer_event, answer_start(id, lane.deep));
    diag::event(*state, "answer_start", json {
                                    { "gen", id },
                                    { "lane", lane_name },
                                    { "refine", refine == Refine::Yes },
                                    { "questionLen", util::char_count(question) },
                                    { "ladder", lane.models },
                                    { "sinceQuestionMs", util::ms_since(question_at) },
                                });
    auto route = route::Route::resolve(state->config);

    bool open = state->llm_circuit.with([](circuit::CircuitBreaker& breaker) { return breaker.is_open(); });
    // With the circuit open, no request is made. The fast lane still streams the canned answer;
    // the deep lane only shows the refusal.
    if (open) {
        app.emit(k_answer_event, answer_error(k_circuit_refusal, id, lane.deep));
        if (!lane.deep)
            co_await mock_answer(app, state, question, id, question_at);
        co_return;
    }

    state->health->beat("llm");
    // What the card shows of a new question's answer is the session's should it end mid-stream. A
    // deeper answer replaces one the session holds already.
    if (refine == Refine::No)
        begin_shown(*state, id, question);
    auto attempts = route::Route::attempts(lane.models);
    // The outcome starts as Cancelled, so an empty attempt list ends as a cancellation.
    Outcome outcome = Cancelled {};
    for (auto const& attempt : attempts)
        outcome = co_await attempt_once(app, state, question, id, lane, attempt.model, route, question_at);

    if (std::holds_alternative<Cancelled>(outcome)) {
        end_shown(*state, id);
        app.emit(k_answer_event, answer_cancelled(id));
        co_return;
    }
    // Failure ends the shown answer before fail() streams the canned text under the same id.
    if (auto* failed = std::get_if<Failed>(&outcome)) {
        end_shown(*state, id);
        co_await fail(app, state, question, id, std::move(failed->message), question_at);
        co_return;
    }

    auto& answer = std::get<Answer>(outcome);
    record_usage_ex(app, *state, lane.deep ? "answer_deep" : "answer", answer.model, answer.prompt_tokens,
        answer.completion_tokens, answer.cost, answer.first_token_ms);
    // An absent finish reason is written as JSON null in both records.
    json finish = answer.finish_reason ? json(*answer.finish_reason) : json(nullptr);
    json done_record { { "model", answer.model }, { "deep", lane.deep }, { "text", answer.text }, { "finish", finish } };
    // The cut flag appears in the journal record only when it is true.
    if (answer.cut)
        done_record["cut"] = true;
    state->journal->event("answer_done", std::move(done_record), true);
    diag::event(*state, "answer_done", json {
                                   { "model", answer.model },
                                   { "lane", lane_name },
                                   { "chars", util::char_count(answer.text) },
                                   { "firstTokenMs", answer.first_token_ms },
                                   { "promptTokens", answer.prompt_tokens },
                                   { "completionTokens", answer.completion_tokens },
                                   { "finish", finish },
                                   { "gen", id },
                               });

    // A new question's answer goes into the chat, the session log and qa_history. A deeper answer
    // goes through refine_history instead, which rewrites the earlier answer where it can.
    if (refine == Refine::No) {
        state::chat_push(state->chat, "user", question);
        state::chat_push(state->chat, "assistant", answer.text);
        state->note(state::EntryKind::Answer, answer.text);
        // Noted first: a stop in between finds the whole answer under its question.
        end_shown(*state, id);
        push_qa(*state, question, answer.text);
    } else {
        refine_history(*state, question, answer.text);
    }

    app.emit(k_answer_event, answer_done(id, lane.deep, answer.cut));

    // With wisp_auto on, the first fenced code block of the answer is journaled and handed to
    // code_handoff. do_nothing is the fallback when no hand-off is linked.
    if (state->settings.get().wisp_auto) {
        if (auto block = extract_code(answer.text)) {
            state->journal->event("code_at_caret", json { { "lang", block->lang }, { "lines", block->lines } });
            state::call_link(state->links.code_handoff, state::do_nothing, app, state, std::move(block->code));
        }
    }
}

std::optional<CodeBlock> extract_code(std::string_view answer)
{
    auto fence = answer.find("```");
    if (fence == std::string_view::npos)
        return std::nullopt;
    auto after = answer.substr(fence + 3);
    auto line_end = after.find('\n');
    if (line_end == std::string_view::npos)
        return std::nullopt;
    CodeBlock block;
    block.lang = util::trim(after.substr(0, line_end));
    auto rest = after.substr(line_end + 1);
    auto close = rest.find("```");
    std::string_view code = close == std::string_view::npos ? rest : rest.substr(0, close);
    // Trailing whitespace is stripped so that a final newline does not add a line to the count.
    while (!code.empty() && (code.back() == ' ' || code.back() == '\t' || code.back() == '\n' || code.back() == '\r' ||
                                code.back() == '\v' || code.back() == '\f'))
        code.remove_suffix(1);
    block.code = std::string(code);
    if (util::is_blank(block.code))
        return std::nullopt;
    block.lines = 1;
    for (char c : block.code)
        block.lines += c == '\n';
    return block;
}

// The think_mode setting chooses the deep lane for a normal question, which is still sent with
// Refine::No.
runtime::Task<void> stream_answer(shell::Shell& app, state::SharedState state, std::string question, std::uint64_t id)
{
    bool think = state->settings.get().think_mode;
    Lane lane = think ? deep_lane(*state) : fast_lane(*state);
    co_await stream_lane(app, std::move(state), std::move(question), std::move(lane), id, Refine::No);
}

void chat_clear(shell::Shell& app, state::AppState& state)
{
    // The message count is taken under the same lock as the clear, so the journal reports exactly
    // what was removed.
    std::size_t cleared = state.chat.with([](std::vector<state::ChatMsg>& chat) {
        std::size_t n = chat.size();
        chat.clear();
        return n;
    });
    // The pinned problem is taken and emptied in one locked step. problem_clear is journaled only
    // if one was set.
    auto problem = state.pinned_problem.with([](std::optional<state::ScreenTask>& p) { return std::exchange(p, std::nullopt); });
    if (problem)
        state.journal->event("problem_clear", json::object());
    // Recent exchanges are emptied too; qa_history is left as it is.
    state.recent_exchanges.with([](std::vector<state::ChatMsg>& list) { list.clear(); });
    state.journal->event("chat_new", json { { "cleared", cleared } });
    app.emit("chat", json { { "cleared", true } });
    overlays::show_answer(app, state);
}

}
