// The answer engine's streaming path: the answer lanes and their prompts, the chat history turned into
// request messages, one streamed attempt against the relay, usage accounting, the failure report with
// its canned answer, and the answer run that ties them together. Everything runs as tasks on the shared
// runtime (an answer run is the worker "llm"); shared state is reached through AppState, one lock at a
// time and only to copy or update. Cancellation is by the answer generation: a run whose id is no
// longer `answer_gen` ends by itself at its next check. The legend import's relay side (gate, batches,
// summary, its two commands) is here too; the legend files themselves belong to the legends module.
// The screen features (problem pin, screen help, deeper answer) and the model side of the wisp's
// suggestion are here too; the wisp itself reaches the model only through them. The engine reaches the
// features above it (the wisp's code hand-off and notices, the capture helper's screenshots) only
// through the state's links.
#pragma once

#include "answer/route.hpp"
#include "base/runtime.hpp"
#include "core/state.hpp"
#include "core/timings.hpp"
#include "legends/legend.hpp"
#include "net/http.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace diag {
class Recorder;
}
namespace shell {
class Shell;
}

namespace llm {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using util::Result;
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

// The clock an attempt's time limits are measured on: the instant, and the two waits the limits bound
// (status and headers, then each piece of the stream). This base class is the real clock, whose waits
// are the HTTP client's own timers; a test gives a lane a clock it moves itself, so that crossing a
// limit of several seconds takes no time.
class LimitClock {
public:
    virtual ~LimitClock() = default;
    virtual Clock::time_point now() const;
    // Sends the request; status and headers must arrive within request.headers_timeout.
    virtual runtime::Task<http::Result<http::Response>> send(http::Client& client, http::Request request) const;
    // One wait of at most `wait` for the next piece of the body, as Response::next_chunk_within.
    virtual runtime::Task<http::Result<http::Response::Chunk>> next_chunk_within(http::Response& response, Duration wait) const;
};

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
    // What the limits are measured on; none means the real clock.
    std::shared_ptr<LimitClock const> clock;

    // "deep" or "fast": the lane sent to the relay.
    std::string name() const { return deep ? "deep" : "fast"; }
};

Lane fast_lane(state::AppState const& state);
Lane deep_lane(state::AppState const& state);

// ---- Chat history ----

// The newest 12 "user"/"assistant" messages of the chat, oldest first, each {"content", "role"}.
std::vector<json> chat_messages(state::AppState& state);

// ---- One streamed attempt ----

inline constexpr char k_msg_timed_out[] = "The model didn't respond in time. Press ⌃⌥E to retry.";
inline constexpr char k_msg_no_headers[] = "The model service didn't respond. Check your connection, then press ⌃⌥E.";
inline constexpr char k_msg_unreachable[] = "Can't reach the model service. Check your connection, then press ⌃⌥E.";
// The relay address is plain http to another host, so the access token is not sent and nothing is asked.
inline constexpr char k_msg_token_withheld[] =
    "The access token is only sent over https:// or to this computer: set PROXY_BASE to an https:// address, then restart.";
inline constexpr char k_msg_empty[] = "The model returned an empty answer. Press ⌃⌥E to retry.";
// A stream line far longer than any real event: the reply is broken or hostile, and is not read on.
inline constexpr char k_msg_line_too_long[] = "The model's reply could not be read: one of its lines was too long. Press ⌃⌥E to retry.";
inline constexpr char k_msg_nested_too_deep[] = "The model's reply could not be read: one of its messages was nested too deeply. Press ⌃⌥E to retry.";
// Far deeper than any real event of the stream (they nest four or five levels).
inline constexpr std::size_t k_max_payload_depth = 256;

// Deltas are coalesced: one "answer" event per 33 ms unless more than 160 bytes wait.
inline constexpr auto k_flush_every = std::chrono::milliseconds(33);
inline constexpr std::size_t k_flush_bytes = 160;
// The most of one answer that is kept, shown and sent back with later requests; a longer one is cut
// and its "done" event says so. Real answers are a few thousand characters.
inline constexpr std::size_t k_answer_keep_chars = 32 * 1024;
// The candidate-context excerpt sent with every request.
inline constexpr std::size_t k_context_chars = 6000;

// ---- The "answer" event ----

// The card follows an answer through one event: "start", pieces of its text ("delta"), then "done",
// "cancelled" or "error". The updates of an answer run carry its id (the answer generation), and its
// start, refusal and end say whether it runs on the deep lane; screen help, a recovered answer and the
// failures of other features carry neither. Each function builds the payload of one kind of update.
inline constexpr char k_answer_event[] = "answer";
json answer_start(std::optional<std::uint64_t> id = {}, std::optional<bool> deep = {});
json answer_delta(std::string_view text, std::optional<std::uint64_t> id = {});
// `cut`: only the first k_answer_keep_chars characters of the answer were kept.
json answer_done(std::optional<std::uint64_t> id = {}, std::optional<bool> deep = {}, bool cut = false);
json answer_cancelled(std::uint64_t id);
json answer_error(std::string_view error, std::optional<std::uint64_t> id = {}, std::optional<bool> deep = {});

struct Answer {
    std::string text;
    std::optional<std::string> finish_reason;
    std::string model;
    std::uint64_t prompt_tokens { 0 };
    std::uint64_t completion_tokens { 0 };
    std::optional<double> cost;
    std::uint64_t first_token_ms { 0 };
    bool cut { false }; // only the first k_answer_keep_chars characters were kept
};
struct Failed {
    std::string message;
};
struct Cancelled { };
using Outcome = std::variant<Answer, Failed, Cancelled>;

// What one "data:" payload of the answer stream says. A payload that is not a JSON object says nothing;
// one nested deeper than k_max_payload_depth or carrying an "error" member says only `error`. Otherwise
// each field is set when the payload carried it in the form the stream uses: the counts and cost of its
// "usage" object, and the finish reason, reasoning and (non-empty) text of its first choice's delta.
struct StreamEvent {
    std::optional<std::string> error; // the answer fails with this message
    std::optional<std::uint64_t> prompt_tokens;
    std::optional<std::uint64_t> completion_tokens;
    std::optional<double> cost;
    std::optional<std::string> finish_reason;
    std::optional<std::string> reasoning;
    std::string content; // the answer's next text; empty when there is none
    bool operator==(StreamEvent const&) const = default;
};
StreamEvent parse_stream_event(std::string_view payload);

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
// A token count of a reply's "usage" object: the member when it is a non-negative integer.
std::optional<std::uint64_t> usage_count(json const& usage, char const* key);
// A chat-completion reply's text: the string member `key` of its first choice's message, as sent (code
// keeps its indentation); empty when the reply has no such string.
std::string reply_text(json const& reply, char const* key = "content");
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

// The code block a finished answer hands to the wisp (the state's code_handoff link): its language and
// code, when the answer has one.
struct CodeBlock {
    std::string lang;
    std::string code;
    std::size_t lines { 0 };
};
std::optional<CodeBlock> extract_code(std::string_view answer);

// ---- New chat ----

// Forgets the chat, the pinned problem and the screen-help exchanges; journals, emits "chat" and shows
// the card.
void chat_clear(shell::Shell& app, state::AppState& state);

// ---- Notices and the screenshot ----

// Shows a short notice in the wisp for a while (text, how long), through the state's notice link;
// without one the notice is dropped.
void show_notice(shell::Shell& app, state::SharedState const& state, std::string text, std::chrono::milliseconds duration);

// Takes one screenshot through the state's screenshot link and returns it as base64 PNG text, or
// nothing (also without a link). Our own windows are covered in it, so that no pixel of them is ever
// sent. With `fit` above 0 the taker is asked for a picture scaled down to that many pixels on its
// longer side (callers check the size).
runtime::Task<std::optional<std::string>> take_screenshot(shell::Shell& app, state::SharedState state, int fit = 0);
// Where this application's visible windows are on the screen, as "x,y,w,h" in screen pixels.
std::vector<std::string> own_regions(shell::Shell& app);

// ---- The screen: problem pin, screen help, deeper answer ----

inline constexpr char k_pin_prompt[] =
    "Read this screenshot of a candidate's screen. Reply with exactly two lines and nothing else.\nLANG: <the programming "
    "language of the code or task, or NONE>\nTASK: <the problem statement or question the candidate has to answer, copied "
    "as closely as possible, up to 4 sentences. Reply NONE when the screen shows no concrete problem, task or question "
    "addressed to the candidate — never describe the screen or the windows on it>";
inline constexpr char k_help_prompt[] =
    "You are Orvenna, a live interview copilot looking at one screenshot of the candidate's screen.\nRule 1: if the screen "
    "contains a real task or question (coding problem, quiz, exercise, written prompt), answer it as the candidate, first "
    "person, ready to say aloud: the shortest correct answer, no preamble. For a coding task: one sentence, then exactly "
    "one fenced code block.\nRule 2: if the screen shows no task and no question, reply with exactly: There is nothing to "
    "ask on the screen.\nNever invent a task, never pad, never describe the screenshot.";
inline constexpr char k_pin_failed[] = "no problem found on screen — keep the statement visible and press ⌃⌥P again";
inline constexpr char k_nothing_to_deepen[] = "Nothing to deepen yet — ask a question first.";
// A screenshot text shorter than this holds no usable picture.
inline constexpr std::size_t k_min_shot_bytes = 1000;
// The longer side of the picture the problem pin sends.
inline constexpr int k_pin_max_side = 1400;
// A pinned problem keeps this many characters of its task.
inline constexpr std::size_t k_pinned_chars = 600;
// Screen-help answers kept for the wisp, and the characters kept of each.
inline constexpr std::size_t k_exchanges_keep = 8;
inline constexpr std::size_t k_exchange_chars = 600;

// The screen readers wait for the relay as the state's timings.llm_screen says (llm::ScreenTiming, in
// core/timings.hpp).

// The cache key of a screenshot: SipHash-1-3 with zero keys over its text and one 0xFF byte.
std::uint64_t screenshot_hash(std::string_view text);
// The language and task of a reading's reply ("LANG:" and "TASK:" lines); nothing when it names no task.
std::optional<state::ScreenTask> parse_screen_task(std::string_view reply);
// The screenshot (base64 PNG) scaled so that its longer side is at most 1400 pixels, when that makes
// the text shorter; otherwise the input unchanged, and why in `diag` when given. Blocking: run it on
// the blocking pool.
std::string downscale(std::string const& base64_png, diag::Recorder* diag = nullptr);

// The problem on the screen, read by the "vision" lane; nothing on any failure.
runtime::Task<std::optional<state::ScreenTask>> screen_task(shell::Shell& app, state::SharedState state);
// The problem-pin task (⌃⌥P): reads the screen and pins what it found.
runtime::Task<void> pin_problem(shell::Shell& app, state::SharedState state);
// Answers the task on the screen in the card and keeps the exchange; the user's failure message.
runtime::Task<Result<>> ask_screen(shell::Shell& app, state::SharedState state);
// The screen-help task (⌃⌥J): ask_screen, and its failure journaled and shown in the card.
runtime::Task<void> screen_help(shell::Shell& app, state::SharedState state);
// Asks the last question again on the deep lane (⌃⌥E).
runtime::Task<void> ask_deeper(shell::Shell& app, state::SharedState state);

// ---- The wisp's suggestion, the model side ----

// What the suggestion request is built from.
struct WispPrompt {
    std::string editor;   // the focused application's name; "" when unknown
    std::string language; // from wisp_language
    std::string before;   // text before the caret; "" at the pointer
    std::string after;    // text after the caret
    std::string context;  // from wisp_context, at most 6000 characters
    std::optional<state::ScreenTask> screen;
};

// The interview so far as the suggestion's context: legend, recent transcript, chat, screen answers.
std::string wisp_context(state::AppState& state);
// The problem the suggestion must answer: the pinned one, else (when allowed) the one on the screen.
// Journals "wisp_screen".
runtime::Task<std::optional<state::ScreenTask>> wisp_screen(shell::Shell& app, state::SharedState state, bool automatic);
// The code language: the screen task's, else markers in the code, else in the context, else the editor's.
std::string wisp_language(std::optional<state::ScreenTask> const& screen, std::string_view before, std::string_view after,
    std::string_view context, std::string_view editor_language);
// The system and user messages of the suggestion request.
std::vector<json> wisp_messages(WispPrompt const& prompt);
// The reply's content as code to insert: trimmed, its opening fence line and closing fence line
// dropped; "empty completion" when no code is left.
Result<std::string> clean_wisp_reply(std::string_view content);
// One completion on the "wisp" lane: usage, "wisp_llm", "wisp_done" or "wisp_failed" and the health
// report are written here. The cleaned suggestion, or the failure message.
runtime::Task<Result<std::string>> complete_wisp(shell::Shell& app, state::SharedState state, WispPrompt prompt,
    std::uint64_t gen, Clock::time_point trigger_start);

// ---- Legend import ----

inline constexpr std::size_t k_batch_chars = 20'000;
inline constexpr std::size_t k_import_batches = 12;

// The import's relay requests are limited as the state's timings.llm_import says (llm::ImportTiming, in
// core/timings.hpp).

struct ImportOutcome {
    std::string text; // trimmed, never empty
    std::size_t chunks { 0 };
    std::size_t kept { 0 };
};

// "### " + title + line feed + text (+ a line feed when it lacks one) for each file, joined.
std::string chunk_text(std::vector<legend::ImportedFile> const& files);
// Files in order into batches of about 20,000 characters (a file is never split); at most 12.
std::vector<std::vector<legend::ImportedFile>> import_batches(std::vector<legend::ImportedFile> const& files);
// The batches sent on: every one when a gate gave no score or none reaches 0.5, else those that do.
std::vector<std::size_t> kept_batches(std::vector<std::optional<double>> const& scores);
// The score of a gate reply ("score", else "answers"/"keep"/"noul"), clamped to 0..1.
std::optional<double> gate_score(json const& reply);
// One relevance gate request; no score on any failure, silently.
runtime::Task<std::optional<double>> tarvik_noul(state::SharedState state, std::string text);
// One batch's gate (tarvik_noul in the product).
using BatchGate = std::function<runtime::Task<std::optional<double>>(std::string text)>;
// Every batch's gate score, side by side, in batch order. A gate task that ends in a fault gives no score
// (so every batch is sent on), a journal error in the "import" scope and the fault in the panic log.
runtime::Task<std::vector<std::optional<double>>> gate_batches(state::SharedState state, std::vector<std::string> texts, BatchGate gate);
// Gate, summary request on the "import" lane and usage; the summary or the user's failure message.
runtime::Task<Result<ImportOutcome>> import_folder(shell::Shell& app, state::SharedState state, std::vector<legend::ImportedFile> files,
    std::string label);

// The two import commands: only paths the picker returned in this run are read.
runtime::Task<Result<json>> cmd_import_legend_file(shell::Shell& app, state::SharedState state, std::string path);
runtime::Task<Result<json>> cmd_import_legend_folder(shell::Shell& app, state::SharedState state, std::string path);

}
