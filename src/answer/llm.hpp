// The answer engine's streaming path: the answer lanes and their prompts, the chat history turned into
// request messages, one streamed attempt against the relay, usage accounting, the failure report with
// its canned answer, and the answer run that ties them together. Everything runs as tasks on the shared
// runtime (an answer run is the worker "llm"); shared state is reached through AppState, one lock at a
// time and only to copy or update. Cancellation is by the answer generation: a run whose id is no
// longer `answer_gen` ends by itself at its next check. Screen help, the problem pin and the legends are
// not here.
#pragma once

#include "answer/route.hpp"
#include "base/runtime.hpp"
#include "core/state.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace shell {
class Shell;
}

namespace llm {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

// ---- Lanes ----

inline constexpr char k_fast_prompt[] =
    "You are Orvenna, a discreet live interview copilot. Answer the interviewer's question as the candidate, in first "
    "person, ready to speak aloud. Be concrete and concise: 3-6 sentences, at most 130 words. Prefer one concrete "
    "example with a measurable result. No headers, no markdown, no preamble. If the question asks for code, write one "
    "short spoken sentence, then exactly one fenced code block tagged with the language, with the minimal correct code "
    "and nothing after the closing fence.";

inline constexpr char k_deep_prompt[] =
    "You are Orvenna, a discreet live interview copilot. Answer the interviewer's question as the candidate, in first "
    "person. This is a hard question: give the mechanism, 2-3 real tradeoffs, and name what you would give up and why. "
    "Be specific — name systems, numbers and failure modes. 120-180 words. No headers, no preamble. If the question "
    "asks for code, write one short spoken sentence, then exactly one fenced code block tagged with the language, with "
    "the minimal correct code and nothing after the closing fence.";

// One answer profile. The four limits are plain fields so that tests can shorten them; the lanes built
// below carry the production values.
struct Lane {
    // Reported only (diagnostics "answer_start"); the relay picks the model by lane.
    std::vector<std::string> models;
    // Request sent to status and headers; capped by what remains of the total budget.
    Duration headers_timeout {};
    // Attempt start to the first answer text.
    Duration first_content_timeout {};
    // After the first answer text, the longest single wait before cancellation and budget are checked
    // again; running out is not a failure.
    Duration gap_timeout {};
    // The whole budget, counted from the question's arrival; its end finishes the answer as a success.
    Duration total_timeout {};
    std::optional<json> reasoning;
    std::string system;
    std::uint32_t max_tokens { 0 };
    bool deep { false };

    // "deep" or "fast": the lane sent to the relay.
    std::string name() const { return deep ? "deep" : "fast"; }
};

Lane fast_lane(state::AppState const& state);
Lane deep_lane(state::AppState const& state);

// ---- Chat history ----

// The newest 12 "user"/"assistant" messages of the chat, oldest first, each {"content", "role"}.
std::vector<json> chat_messages(state::AppState& state);

// ---- One streamed attempt ----

inline constexpr char k_msg_timed_out[] = "The model didn't respond in time. Press ⌃⌥F to retry.";
inline constexpr char k_msg_no_headers[] = "The model service didn't respond. Check your connection, then press ⌃⌥F.";
inline constexpr char k_msg_unreachable[] = "Can't reach the model service. Check your connection, then press ⌃⌥F.";
inline constexpr char k_msg_empty[] = "The model returned an empty answer. Press ⌃⌥F to retry.";
// A stream line far longer than any real event: the reply is broken or hostile, and is not read on.
inline constexpr char k_msg_line_too_long[] = "The model's reply could not be read: one of its lines was too long. Press ⌃⌥F to retry.";

// Deltas are coalesced: one "answer" event per 33 ms unless more than 160 bytes wait.
inline constexpr auto k_flush_every = std::chrono::milliseconds(33);
inline constexpr std::size_t k_flush_bytes = 160;
// The candidate-context excerpt sent with every request.
inline constexpr std::size_t k_context_chars = 6000;

struct Answer {
    std::string text;
    std::optional<std::string> finish_reason;
    std::string model;
    std::uint64_t prompt_tokens { 0 };
    std::uint64_t completion_tokens { 0 };
    std::optional<double> cost;
    std::uint64_t first_token_ms { 0 };
};
struct Failed {
    std::string message;
};
struct Cancelled { };
using Outcome = std::variant<Answer, Failed, Cancelled>;

// The messages of one request, in order: lane prompt, candidate context, pinned problem, chat history,
// the last two question/answer pairs, the question. `excerpt` receives the context excerpt read.
std::vector<json> request_messages(state::AppState& state, Lane const& lane, std::string const& question, std::string* excerpt = nullptr);
// The request body before Route::decorate: model, messages, stream, temperature, max_tokens, reasoning.
json request_body(Lane const& lane, std::string const& model, std::vector<json> messages);

runtime::Task<Outcome> attempt_once(shell::Shell& app, state::SharedState state, std::string question, std::uint64_t id,
    Lane lane, std::string model, route::Route route, Clock::time_point question_at);

// ---- Usage ----

// US dollars for these counts by the first-match price table.
double estimate_cost(std::string_view model, std::uint64_t prompt_tokens, std::uint64_t completion_tokens);
// Adds the request to the metrics, appends its line to tokens.jsonl and emits "metrics". Never fails.
void record_usage_ex(shell::Shell& app, state::AppState& state, std::string const& kind, std::string const& model,
    std::uint64_t prompt_tokens, std::uint64_t completion_tokens, std::optional<double> cost, std::uint64_t latency_ms);

// ---- Failures and the canned answer ----

inline constexpr char k_canned_rate_limit[] =
    "A token bucket per API key: each bucket holds N tokens and refills at R tokens per second. A request takes one "
    "token; empty buckets get 429 with Retry-After. Keep the buckets in Redis with an atomic Lua script so the check "
    "and decrement are one operation. In production I would also add a per-IP edge limit to absorb bursts and make "
    "limits visible in response headers.";
inline constexpr char k_canned_process[] =
    "A process is an isolated address space with its own file descriptors and at least one thread; a thread is a "
    "scheduling unit inside a process that shares its memory and resources. Processes communicate through pipes or "
    "sockets, threads through shared memory and synchronization. For CPU-bound work I use processes to bypass the GIL "
    "or isolate crashes; for I/O-bound work I use async tasks or threads.";
inline constexpr char k_canned_story[] =
    "I once owned a payments ledger where p99 reads hit 900 ms. Profiling showed the nightly reconciliation doing one "
    "query per row. I batched the writes, added a composite index, and moved the read path to a replica, which brought "
    "p99 to about 520 milliseconds, a forty percent cut. I measured it with the same production dashboard before and "
    "after, and documented the rollback path for the migration.";
inline constexpr char k_canned_model[] = "mock/live";
inline constexpr char k_circuit_suffix[] = " Circuit open for 30 s; using fallback.";
inline constexpr char k_circuit_refusal[] = "LLM circuit open (30 s) — transcript-only fallback.";
inline constexpr auto k_canned_start_delay = std::chrono::milliseconds(160);
inline constexpr auto k_canned_piece_delay = std::chrono::milliseconds(18);

// The canned text for a question (by its lower-cased words).
std::string_view canned_text(std::string_view question);

// Reports a failed answer everywhere, counts it against the breaker, shows the error and streams the
// canned answer; completes when that has ended.
runtime::Task<void> fail(shell::Shell& app, state::SharedState state, std::string question, std::uint64_t id,
    std::string error, Clock::time_point question_at);
// Streams the canned answer under this id unless a newer answer takes over.
runtime::Task<void> mock_answer(shell::Shell& app, state::SharedState state, std::string question, std::uint64_t id,
    Clock::time_point question_at);

// ---- The answer run ----

enum class Refine { No, Yes };

// One answer run from "start" to "done", "cancelled" or the failure path.
runtime::Task<void> stream_lane(shell::Shell& app, state::SharedState state, std::string question, Lane lane,
    std::uint64_t id, Refine refine);
// The entry for a new question: the deep lane in think mode, else the fast lane.
runtime::Task<void> stream_answer(shell::Shell& app, state::SharedState state, std::string question, std::uint64_t id);

// The code block an answer hands to the wisp: its language and code, when the answer has one.
struct CodeBlock {
    std::string lang;
    std::string code;
    std::size_t lines { 0 };
};
std::optional<CodeBlock> extract_code(std::string_view answer);

// Takes the code of a finished answer to the caret (application handle, state, code). The wisp installs
// it; until one is installed the "code_at_caret" record is all a finished answer leaves.
using CodeHandoff = std::function<void(shell::Shell&, state::SharedState, std::string)>;
void set_code_handoff(CodeHandoff handoff);

// ---- New chat ----

// Forgets the chat, the pinned problem and the screen-help exchanges; journals, emits "chat" and shows
// the card.
void chat_clear(shell::Shell& app, state::AppState& state);

}
