// One streamed attempt of an answer against the relay: its time limits and the clock they are measured
// on, the parser of one stream event, the attempt's outcome and the user's messages for its failures.
// An attempt runs as a task of the answer run (the worker "llm") on the shared runtime; it reaches the
// shared state one lock at a time, only to copy or update, and ends by itself at its next check when
// its id is no longer `answer_gen`.
#pragma once

#include "answer/lanes.hpp"
#include "answer/route.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "core/state.hpp"
#include "net/http.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace shell {
class Shell;
}

namespace llm {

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

// Deltas are coalesced: one "answer" event per 33 ms unless more than 160 bytes wait; text held back
// is sent once the 33 ms have passed, whether or not more comes.
inline constexpr auto k_flush_every = std::chrono::milliseconds(33);
inline constexpr std::size_t k_flush_bytes = 160;
// The most of one answer that is kept, shown and sent back with later requests; a longer one is cut
// and its "done" event says so. Real answers are a few thousand characters.
inline constexpr std::size_t k_answer_keep_chars = 32 * 1024;

// The clock an attempt's time limits are measured on: the shared clock's instant, and the two waits the
// limits bound (status and headers, then each piece of the stream). Those waits are the HTTP client's
// own timers in real time; a test gives a lane a clock that hands the reply on at instants it chooses,
// so that crossing a limit of several seconds takes no time.
class LimitClock : public runtime::Clock {
public:
    // Sends the request; status and headers must arrive within request.headers_timeout.
    virtual runtime::Task<http::Result<http::Response>> send(http::Client& client, http::Request request) const;
    // One wait of at most `wait` for the next piece of the body, as Response::next_chunk_within.
    virtual runtime::Task<http::Result<http::Response::Chunk>> next_chunk_within(http::Response& response, Duration wait) const;
};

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

runtime::Task<Outcome> attempt_once(shell::Shell& app, state::SharedState state, std::string question, std::uint64_t id,
    Lane lane, std::string model, route::Route route, Clock::time_point question_at);

// ---- What the card has shown of the answer in progress ----

// The journal's record of the shown text: {"id", "text"}, at most once per k_shown_journal_every_ms.
inline constexpr char k_shown_kind[] = "answer_shown";
inline constexpr std::uint64_t k_shown_journal_every_ms = 1000;

// The answer to this question under this id begins to stream (the state's streaming_answer).
void begin_shown(state::AppState& state, std::uint64_t id, std::string const& question);
// The card got this piece of the answer under this id; the journal takes the text shown so far when
// its last copy is a second old or more. An empty piece only brings the journal's copy up to date.
// Gives how long until the text shown since that copy falls due (none when the journal holds all of
// it): the stream wakes by then, so that what the card shows reaches the journal within a second
// however long the stream stays silent.
std::optional<std::chrono::milliseconds> add_shown(state::AppState& state, std::uint64_t id, std::string_view piece);
// The answer under this id has ended, whatever the outcome.
void end_shown(state::AppState& state, std::uint64_t id);

}
