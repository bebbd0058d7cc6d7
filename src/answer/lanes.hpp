// The two answer lanes (fast and deep) with their prompts and time limits, the chat history turned into
// request messages, and the messages and body of one answer request. Plain values built on the calling
// task; the shared state is read one lock at a time, only to copy.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace state {
struct AppState;
}

namespace llm {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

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

// The candidate-context excerpt sent with every request.
inline constexpr std::size_t k_context_chars = 6000;

// What an attempt's time limits are measured on (answer/stream.hpp).
class LimitClock;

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

// The newest 12 "user"/"assistant" messages of the chat, oldest first, each {"content", "role"}.
std::vector<json> chat_messages(state::AppState& state);

// The messages of one request, in order: lane prompt, candidate context, pinned problem, chat history,
// the last two question/answer pairs, the question. `excerpt` receives the context excerpt read.
std::vector<json> request_messages(state::AppState& state, Lane const& lane, std::string const& question, std::string* excerpt = nullptr);
// The request body before Route::decorate: model, messages, stream, temperature, max_tokens, reasoning.
json request_body(Lane const& lane, std::string const& model, std::vector<json> messages);

}
