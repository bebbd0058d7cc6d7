// The durations and clocks of the features: how long each one waits, and what it measures its waits
// on. Each struct keeps its feature's namespace and name; state::Timings gathers them, and the AppState
// holds that by value. Whoever builds the AppState fills it in before sharing the state (the product
// keeps the defaults, tests shorten them); after that it is read-only, so it needs no lock. Plain values
// only: the code that waits lives in the features.
#pragma once

#include "base/clock.hpp"
#include "base/runtime.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>

namespace hooks {

// The durations of the hooks that wait.
struct Timing {
    std::chrono::milliseconds wisp_delay { 800 };   // before the self-check's wisp trigger
    std::chrono::milliseconds probe_start { 1200 }; // before the share probe acts
    std::chrono::milliseconds probe_step { 200 };   // after each paint of the control window, and after "on"
    std::chrono::milliseconds probe_show { 8000 };  // the answer window shown during the probe
    std::chrono::milliseconds cycle_shown { 120 };  // between a cycle's trigger and its hide
    std::chrono::milliseconds cycle_gap { 30 };     // after a cycle's hide
    // What the share probe's waits are measured on; none means real time.
    std::shared_ptr<runtime::Clock const> clock;
};

}

namespace audio {

using namespace std::chrono_literals;

// The durations of capture and playback.
struct Timing {
    std::chrono::milliseconds stall { 5000 };          // no full frame from the helper for this long
    std::chrono::milliseconds fallback_pause { 600 };  // between one helper mode and the next, or a quick restart
    // The slow pace after the card was told that capture stopped: the loop tries again this often for as
    // long as listening is on. Under the health's stale limit (5 s), as the loop beats at every attempt.
    std::chrono::milliseconds retry { 4000 };
    std::chrono::milliseconds long_lived { 30000 };    // a run that lived longer resets the quick restarts
    std::chrono::milliseconds reap { 1000 };           // wait for a killed helper to exit
    std::chrono::milliseconds one_shot { 45000 };      // limit of a one-shot helper run
    // Limit of a permission check ("permcheck"): the card polls with it every 2 s while a permission is
    // missing, and a check only looks (the helper itself waits at most 5 s for each answer of the sound
    // server), so one that has not answered by then is stuck, and the next poll should come.
    std::chrono::milliseconds check { 5000 };
    std::chrono::milliseconds fixture_tick { 20 };     // one chunk of the fixture per tick
    std::chrono::milliseconds fixture_tail { 2600 };   // after the last chunk, before the queue closes
    std::array<std::chrono::milliseconds, 3> mock_at { 7000ms, 12400ms, 17600ms };
    std::chrono::milliseconds mock_word_gap { 55 };
    // What the stall and one-shot limits are measured on; none means real time.
    std::shared_ptr<runtime::Clock const> clock;
};

}

namespace stt {

// The durations of the speech connection.
struct Timing {
    std::chrono::milliseconds connect { 5000 };         // connect and handshake together
    std::chrono::milliseconds keepalive { 3000 };       // KeepAlive period, also when idleness is tested
    std::chrono::milliseconds tick { 250 };             // the finalizing tick
    std::chrono::milliseconds idle { 20000 };           // nothing received for longer fails the connection
    std::chrono::milliseconds quiet { 800 };            // after Finalize, a pending utterance this old is handed on
    std::chrono::milliseconds finalize_limit { 3000 };  // after Finalize, the connection ends
    // The same limit when the capture moved on (a restart after a wake, for instance): the relay
    // answers the audio it has within milliseconds, and the next capture's connection waits for this.
    std::chrono::milliseconds restart_limit { 1000 };
    std::chrono::milliseconds backoff { 600 };          // doubled after each attempt, up to retry_cap
    // The slow pace after the card was told that recognition stopped: the back-off grows no further,
    // and the worker tries this often for as long as the capture goes on. Under the health's stale
    // limit (5 s), as the worker beats at every attempt.
    std::chrono::milliseconds retry_cap { 4000 };
    std::chrono::milliseconds long_lived { 30000 };     // a connection that lived longer resets the attempts
    // A connection that lives this long after its first result has held (as a final result with words
    // shows at once): only then is recognition back after it stopped.
    std::chrono::milliseconds held { 5000 };
    std::chrono::milliseconds close_wait { 1000 };      // our own close handshake
};

}

namespace wisp {

// The waits of the trigger and the watcher.
struct Timing {
    std::chrono::milliseconds retry { 150 };
    std::chrono::milliseconds watch_every { 120 };
};

}

namespace sessions {

// The waits of a stop and of the debrief.
struct Timing {
    // The stop's wait for the speech worker before it returns to the page.
    std::chrono::milliseconds speech_flush { 3000 };
    // The summary worker's further wait for a speech worker still finishing: it ends within its
    // finalize limit (3 s) and its close handshake (1 s) of the queue closing, and what it hears in that
    // time belongs in the transcript.
    std::chrono::milliseconds late_words { 5000 };
    // The debrief request: status and headers, then the body on top at the shared client's pace.
    std::chrono::milliseconds debrief_headers { 30000 };
    std::chrono::milliseconds debrief_total { 55000 };
    // One scoring request's status and headers.
    std::chrono::milliseconds scoring_headers { 1500 };

    // The longest the summary worker waits on others, end to end: the late words, one round of
    // scoring and the debrief request. The page stops waiting for "session_saved" after it.
    std::chrono::milliseconds report_limit() const { return late_words + scoring_headers + debrief_total; }
};

}

namespace hotkeys {

// The repeat's waits.
struct Timing {
    std::chrono::milliseconds repeat_delay { 320 };
    std::chrono::milliseconds repeat_every { 45 };
};

}

namespace ax {

// The get_caret command's wait for the accessibility worker's reply; the worker's own callers wait as
// long by default.
struct Timing {
    std::chrono::milliseconds reply_wait { 350 };
};

}

namespace llm {

// How long the screen readers wait for the relay's status and headers.
struct ScreenTiming {
    std::chrono::steady_clock::duration pin_headers { std::chrono::seconds(8) };
    std::chrono::steady_clock::duration help_headers { std::chrono::seconds(30) };
};

// Limits of the import's relay requests.
struct ImportTiming {
    std::chrono::steady_clock::duration gate_headers { std::chrono::seconds(20) };
    std::chrono::steady_clock::duration extraction_headers { std::chrono::seconds(120) };
    // The summary's body after its headers; a stalled body ends the import as timed out.
    std::chrono::steady_clock::duration extraction_total { std::chrono::seconds(180) };
};

}

namespace state {

// Every feature's durations and clocks, as the AppState holds them.
struct Timings {
    hooks::Timing hooks;
    audio::Timing audio;
    stt::Timing stt;
    // What question handling measures its settle, de-duplication and automatic wisp stamp on; none
    // means real time.
    std::shared_ptr<runtime::Clock const> question_clock;
    wisp::Timing wisp;
    sessions::Timing sessions;
    hotkeys::Timing hotkeys;
    ax::Timing ax;
    llm::ScreenTiming llm_screen;
    llm::ImportTiming llm_import;
};

}
