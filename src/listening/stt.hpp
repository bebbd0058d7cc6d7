// The speech worker: streams the audio queue's chunks over a WebSocket to the speech relay (wss, or ws
// to a loopback address), emits every recognition result as a "transcript" event and hands each
// finished utterance on as a transcript line (session::keep_words_and_ask), also when its connection
// ends badly. A supervisor reconnects with back-off behind the shared circuit breaker: after three quick
// attempts it tells the card that it tries again at a slow pace, and resumes by itself when a connection
// holds again, sending first the audio the queue kept meanwhile (the gap it had to drop is told in its
// place). Only a relay address or token it can never use stops it. The card's speech status
// (StatusInfo::speech) is the worker's.
// One worker task per capture generation on the audio path's own thread (runtime::audio_context(),
// beside the capture loop that feeds it), started guarded as "stt" by audio::start_stt, with pending
// words of its own; it ends by itself when the generation moves (its connection, when it has sent
// audio, first asks the relay to finalize it and keeps the answer until Timing::restart_limit, as the
// end of the audio does), or when the queue is closed and the stream finished. The next capture's
// worker connects only once it has ended, so its lines all come first.
#pragma once

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "core/state.hpp"
#include "core/timings.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace shell {
class Shell;
}

namespace stt {

using Clock = std::chrono::steady_clock;

// The caps on one message from the speech relay, checked before it is parsed: a real result is a few
// kilobytes and nests a handful of levels. A message over either is dropped and logged; the connection
// carries on.
inline constexpr std::size_t k_max_message = 1024 * 1024;
inline constexpr std::size_t k_max_depth = 256;

inline constexpr char k_gave_up[] = "Speech recognition stopped. Press ⌃⌥I to type the question, or ⌃⌥F for the fixture.";

// Failed or ended connections in a row (since the last one that lived long) before the card is told
// that recognition stopped; the attempts after it come at the slow pace (Timing::retry_cap).
inline constexpr std::uint32_t k_quick_attempts = 3;

// The card's speech status (StatusInfo::speech): "live" once a recognition result comes on a connection.
inline constexpr char k_idle[] = "idle";
inline constexpr char k_connecting[] = "connecting";
inline constexpr char k_live[] = "live";
inline constexpr char k_reconnecting[] = "reconnecting";
// The quick attempts failed: the worker tries again at the slow pace and comes back by itself, while the
// audio queue keeps the audio for it.
inline constexpr char k_retrying[] = "retrying";
// The worker ended on a failure that trying again cannot mend (a relay address or token it cannot use).
inline constexpr char k_stopped[] = "stopped";

// A connection that opens with at least this much audio waiting catches up: the questions in that
// backlog are kept, and only the newest of them is answered, once the relay has answered the backlog.
inline constexpr auto k_catch_up_from = std::chrono::seconds(1);

// The speech connection waits as the state's timings.stt says (stt::Timing, in core/timings.hpp).

// Percent-encodes everything but ASCII letters, digits and "-", ".", "/", "_", "~" (UTF-8 bytes, upper-case hex).
std::string escape_query_value(std::string_view text);
// The listen query of the relay's speech endpoint.
std::string listen_query(std::string const& model, std::string const& language);
// The relay base as a WebSocket address: https -> wss, http -> ws, trailing "/" removed, "/api/stt?" + query.
std::string relay_url(std::string const& base, std::string const& query);
// LUMENFOLD_MOCK is exactly "1".
bool mock_enabled();

using Words = std::shared_ptr<state::PendingWords>;

// Sets the card's speech status and tells the card, unless a newer capture has taken over from
// `generation` (its worker owns the status then).
void show_speech(shell::Shell& app, state::AppState& state, std::uint64_t generation, std::string_view speech);

// The body of the guarded worker "stt"; `words` are its pending words. It connects once `previous`,
// the last capture's worker, has ended; one still running after twice the restart limit is stopped first.
runtime::Task<void> worker(shell::Shell& app, state::SharedState state, std::uint64_t generation, Words words,
    std::optional<runtime::TaskHandle> previous = std::nullopt);
// The reconnect loop; ends the worker.
runtime::Task<void> run_supervised(shell::Shell& app, state::SharedState state, std::uint64_t generation, Words words);
// What a connection has shown of the relay: its first recognition result, then that it held (a final
// result with words, or Timing::held of life after the first result). Neither an open socket nor any
// other message shows that recognition works, and a connection that dies right after its first result
// does not show that it is back.
enum class Heard { First, Held };
using Answered = std::function<void(Heard)>;
// One connection; success when it ended in order, else the failure's message (also when the relay
// sent an "Error" message on it, whatever came after). `answered` runs at most once with each Heard.
runtime::Task<util::Result<>> connect_once(shell::Shell& app, state::SharedState state, std::string url, std::string authorization,
    std::uint64_t generation, Words words, Answered answered = {});
// Whether giving up starts the scripted line (when mocking): once per worker.
enum class MockLine { Start, Skip };
// Gives up on recognition visibly: journal, health, the card's "stopped" status, the "answer" error,
// and the scripted line when mocking. Only for a worker that ends while capture goes on.
void fallback(shell::Shell& app, state::SharedState const& state, std::string const& reason, std::uint64_t generation, MockLine mock);
// The quick attempts failed (`reason`): journal, health, the card's "retrying" status, and the scripted
// line when mocking. No "answer" error: recognition comes back by itself, and the card says so.
void retry_slowly(shell::Shell& app, state::SharedState const& state, std::string const& reason, std::uint64_t generation, MockLine mock);

// The receiving side of one connection: what each relay message does to the pending utterance, which
// lives in the worker's pending words so that an orderly stop can hand it on too. The caller performs
// the flush (session::keep_words_and_ask) that an outcome asks for.
class Receiver {
public:
    struct Outcome {
        bool done { false };  // the connection should end (after a flush)
        bool flush { false }; // hand the pending utterance on now
        // A recognition result, empty ones too: the relay answers on this connection.
        bool result { false };
        // A final result with words: the connection has held (Timing::held).
        bool words { false };
        // The relay's "Error" message: this connection has failed, however it ends.
        std::optional<std::string> error;
        // Where a final result ends in the connection's audio (its "start" plus "duration"), when the
        // relay says so.
        std::optional<Clock::duration> audio_end;
    };

    Receiver(shell::Shell& app, state::AppState& state, state::PendingWords& words, Clock::time_point now)
        : last_final(now)
        , m_app(app)
        , m_state(state)
        , m_words(words)
    {
    }

    Outcome handle_text(std::string_view text, Clock::time_point now);
    Outcome handle_binary(std::string_view bytes, Clock::time_point now);
    // A close frame from the relay; the code is absent when the frame carried none.
    Outcome handle_close(std::optional<int> code, std::string const& reason);

    // Drops one message that broke a cap or could not be read, with a warning in the health log.
    void reject(util::Error const& why);

    // The pending utterance: final results not yet handed on, joined by single spaces.
    std::string utterance() const;

    Clock::time_point last_final;
    std::uint64_t rejected { 0 };

private:
    shell::Shell& m_app;
    state::AppState& m_state;
    state::PendingWords& m_words;
};

}
