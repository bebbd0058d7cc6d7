// The speech worker: streams the audio queue's chunks over a WebSocket to the speech relay (wss, or ws
// to a loopback address), emits every recognition result as a "transcript" event and hands each
// finished utterance on as a transcript line (session::keep_pending), also when its connection ends
// badly. A supervisor reconnects with back-off behind the shared circuit breaker and gives up visibly.
// One worker task per capture generation on the shared runtime, started guarded as "stt" by
// audio::start_stt; it ends by itself when the generation moves, when the queue is closed and the
// stream finished, or when it gives up.
#pragma once

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "core/state.hpp"
#include "core/timings.hpp"

#include <chrono>
#include <cstdint>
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

// The speech connection waits as the state's timings.stt says (stt::Timing, in core/timings.hpp).

// Percent-encodes everything but ASCII letters, digits and "-", ".", "/", "_", "~" (UTF-8 bytes, upper-case hex).
std::string escape_query_value(std::string_view text);
// The listen query of the relay's speech endpoint.
std::string listen_query(std::string const& model, std::string const& language);
// The relay base as a WebSocket address: https -> wss, http -> ws, trailing "/" removed, "/api/stt?" + query.
std::string relay_url(std::string const& base, std::string const& query);
// LUMENFOLD_MOCK is exactly "1".
bool mock_enabled();

// The body of the guarded worker "stt".
runtime::Task<void> worker(shell::Shell& app, state::SharedState state, std::uint64_t generation);
// The reconnect loop; ends the worker.
runtime::Task<void> run_supervised(shell::Shell& app, state::SharedState state, std::uint64_t generation);
// One connection; success when it ended in order, else the failure's message.
runtime::Task<util::Result<>> connect_once(shell::Shell& app, state::SharedState state, std::string url, std::string authorization,
    std::uint64_t generation);
// Gives up on recognition: journal, health, the "answer" error, and the scripted line when mocking.
void fallback(shell::Shell& app, state::SharedState const& state, std::string const& reason);

// The receiving side of one connection: what each relay message does to the pending utterance, which
// lives in the state's pending words so that an orderly stop can hand it on too. The caller performs
// the flush (session::keep_pending) that an outcome asks for.
class Receiver {
public:
    struct Outcome {
        bool done { false };  // the connection should end (after a flush)
        bool flush { false }; // hand the pending utterance on now
    };

    Receiver(shell::Shell& app, state::AppState& state, Clock::time_point now)
        : last_final(now)
        , m_app(app)
        , m_state(state)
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
};

}
