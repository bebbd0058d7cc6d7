// The one shared application state: configuration, settings, the HTTP client, transcript, chat and
// history, status, metrics, the wisp's state, the circuit breakers, task handles, the session, the
// journal, the health registry, the audio queue, and the counters and flags that coordinate the
// background work. Created once at start-up and shared by reference-counted handle with every command,
// task and thread. Each field locks on its own, for one copy or one update; no code holds two of these
// locks at once (session start, the session log with its spill and the hand-on of the pending words
// excepted).
#pragma once

#include "base/circuit.hpp"
#include "core/config.hpp"
#include "core/hotkeys_state.hpp"
#include "core/links.hpp"
#include "core/lost.hpp"
#include "base/runtime.hpp"
#include "core/settings.hpp"
#include "base/util.hpp"
#include "core/timings.hpp"
#include "core/wisp_state.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace http {
class Client;
}
namespace journal {
class Journal;
}
namespace health {
class Health;
}
namespace audio_queue {
class AudioQueue;
}
namespace audio {
class ChildProcess;
}
namespace overlays {
class Overlays;
}
namespace diag {
class Recorder;
}

namespace state {

// A value behind a mutex of its own. A holder that throws leaves it unlocked and usable.
template<class T>
class Locked {
public:
    Locked() = default;
    explicit Locked(T value)
        : m_value(std::move(value))
    {
    }

    T get() const
    {
        std::lock_guard lock(m_mutex);
        return m_value;
    }
    void set(T value)
    {
        std::lock_guard lock(m_mutex);
        m_value = std::move(value);
    }
    // Runs f with the value under the lock and returns what f returns.
    template<class F>
    auto with(F f) -> decltype(f(std::declval<T&>()))
    {
        std::lock_guard lock(m_mutex);
        return f(m_value);
    }
    template<class F>
    auto with(F f) const -> decltype(f(std::declval<T const&>()))
    {
        std::lock_guard lock(m_mutex);
        return f(m_value);
    }

private:
    mutable std::mutex m_mutex;
    T m_value {};
};

struct StatusInfo {
    bool listening { false };
    std::string stt { "mock" };
    std::string audio { "idle" };
    std::string stt_mode { "mock" };
    // What the speech worker of the current capture is doing, set by the worker alone: "idle" (none
    // runs), "connecting" (until the relay first answers), "live", "reconnecting" (a connection ended;
    // quick attempts follow), "retrying" (the quick attempts failed: it tries again at a slow pace and
    // comes back by itself, the audio kept meanwhile) or "stopped" (it ended on a failure that trying
    // again cannot mend, such as a relay address it cannot use).
    std::string speech { "idle" };
    // Seconds of audio kept while recognition is away: the audio queue's bound.
    std::uint64_t audio_kept_s { 0 };
    // What the capture of the current start is doing: "idle" (none runs), "starting" (a helper runs and
    // has not yet delivered audio), "live" (audio arrives) or "stopped" (it told the card that capture
    // stopped and tries again at a slow pace).
    std::string capture { "idle" };
    std::string audio_mode { "idle" };
    std::string live_model;
    std::string deep_model;
    std::string wisp_model;
    std::string version;
    std::string context_path;
    bool key_openrouter { false };
    bool key_deepgram { false };

    util::ordered_json to_json() const;
};

struct Metrics {
    std::uint64_t total_in { 0 };
    std::uint64_t total_out { 0 };
    double total_cost { 0 };
    std::uint64_t requests { 0 };
    std::optional<std::uint64_t> last_latency_ms;
    std::optional<double> last_cost;

    util::ordered_json to_json() const;
};

struct TranscriptLine {
    std::string text;
    bool final { false };
    std::uint64_t ts { 0 };

    util::ordered_json to_json() const;
};

struct ChatMsg {
    std::string role;
    std::string content;
    std::uint64_t ts { 0 };
};

// A programming problem read from the screen.
struct ScreenTask {
    std::string lang;
    std::string task;
};

// What an entry of the session log holds.
enum class EntryKind : std::uint8_t {
    Line,
    Question,
    Answer,
    // A stretch of the session the record lost: from `at` to `until`, what `lost` counts; the text says why.
    Gap,
    // Audio heard from `at` on that was never transcribed: `until` - `at` milliseconds of it.
    AudioGap,
};

// Whose words an answer of the session log is: the model's, written for its question, or the canned
// fallback shown when the model failed, written for no question.
enum class Canned : bool { No, Yes };

// Whether an answer of the session log is whole, or only the part the card had shown when the session
// ended while it was still streaming.
enum class Cut : bool { No, Yes };

// One entry of the session log.
struct SessionEntry {
    std::string text;
    std::uint64_t at { 0 };
    EntryKind kind { EntryKind::Line };
    Canned canned { Canned::No };
    Cut cut { Cut::No };
    // A gap only: where it ends and what it held.
    std::uint64_t until { 0 };
    Lost lost {};
};

// The answer the card shows while it streams: its question and the text shown so far. An orderly end
// of the session saves that text under its question; the journal has it too, for the start after a crash.
struct StreamingAnswer {
    std::uint64_t id { 0 };
    std::string question;
    std::string text;
    // Wall-clock milliseconds of the last text shown, and of the last copy the journal took (0: none).
    std::uint64_t at { 0 };
    std::uint64_t journaled_at { 0 };
    std::size_t journaled_size { 0 };
};

// The session log keeps its newest entries in memory; the older ones wait in its spill.
inline constexpr std::size_t k_session_log_keep = 4000;

// The entries the session log let go of, oldest first, in a file of their own: a session of any length
// reaches its folder whole while the memory it holds stays bounded. The file has no name (it goes with
// the process, whatever its end) and lives in the data folder, beside the journal that holds the same
// words. Used only under the session_log lock, so entries go in and out in the log's order; its own
// lock is a leaf.
class SessionSpill {
public:
    SessionSpill() = default;
    ~SessionSpill();
    SessionSpill(SessionSpill const&) = delete;
    SessionSpill& operator=(SessionSpill const&) = delete;

    // Appends the entries to the file in `folder`; false, with nothing kept, when no file takes them
    // (the log then keeps them in memory and tries again with its next entry).
    bool append(std::filesystem::path const& folder, std::vector<SessionEntry> const& log, std::size_t count);
    // Every spilled entry, oldest first; the spill is empty afterwards. When the file cannot be read
    // back whole, what is missing comes last as one gap entry (EntryKind::Gap, k_spill_gap_reason),
    // between the last entry read and the last one spilled, with the kinds it held.
    std::vector<SessionEntry> take();
    void clear();
    std::size_t size() const;

private:
    mutable std::mutex m_mutex;
    int m_fd { -1 };
    std::uint64_t m_bytes { 0 };
    std::size_t m_count { 0 };
    // What went in, so that a short read can say what it lost.
    Lost m_kinds {};
    std::uint64_t m_first_at { 0 };
    std::uint64_t m_last_at { 0 };
};

// Why a gap taken from the spill is there.
inline constexpr char k_spill_gap_reason[] = "the session's overflow file could not be read back";

using Instant = std::chrono::steady_clock::time_point;

// One speech worker's final results that are not yet a line: shown on the card, not yet kept, journaled
// or noted. Each worker has its own, so a connection that ends late hands on only its own capture's
// words; the state points at the current capture's so that an orderly stop can hand them on before it
// saves the session. The lock is held across the whole hand-on (session::keep_words), so each line goes
// exactly once, and a stop never saves the session while a line is half kept.
// A line kept from an interim result that recognition never confirmed: its words as the card showed
// them, the line as kept (marked), and when it was heard.
struct Unconfirmed {
    std::string words;
    std::string line;
    std::uint64_t at { 0 };
};

struct PendingWords {
    std::mutex mutex;
    std::string text;
    // The newest interim result after them, the sentence the card shows in progress: replaced by the
    // next interim result, dropped by a final one. A connection's end and an orderly stop keep it as a
    // line marked unconfirmed.
    std::string interim;
    // When the card began to show that sentence (wall-clock ms), or when the words before it were kept
    // if that was later: the line it becomes follows them.
    std::uint64_t interim_at { 0 };
    // The line kept unconfirmed when the last connection ended, until the next final result says
    // whether it confirms it.
    std::optional<Unconfirmed> unconfirmed;
    // The words in `text` begin with the confirmation of this line: they take its place, not repeat it.
    std::optional<Unconfirmed> confirms;
};

// The permission check that runs now, and where its answer goes: a request while it runs waits for
// that answer rather than starting another helper.
struct PermissionCheck {
    runtime::TaskHandle task;
    std::shared_ptr<std::optional<std::string>> answer;
};

struct AppState {
    config::Config config;
    Locked<settings::Settings> settings;
    // Writes settings.json, and keeps a record the disk refused until it can be written.
    settings::Saver settings_saver;
    std::shared_ptr<http::Client> http;
    Locked<std::vector<TranscriptLine>> transcript;
    Locked<std::optional<std::pair<std::string, Instant>>> last_question;
    Locked<Metrics> metrics;
    Locked<StatusInfo> status;
    Locked<wisp::WispState> wisp;
    Locked<std::string> audio_mode { "idle" };
    // The mode live capture was asked for ("mix", "mic" or "system"; "idle" when none runs): what a
    // restart asks for again, whatever the helper captures now.
    Locked<std::string> requested_mode { "idle" };
    Locked<circuit::CircuitBreaker> llm_circuit;
    Locked<circuit::CircuitBreaker> stt_circuit;
    // The running capture helper; empty when none runs.
    Locked<std::shared_ptr<audio::ChildProcess>> helper_child;
    Locked<std::optional<runtime::TaskHandle>> capture_task;
    Locked<PermissionCheck> permission_check;
    Locked<std::optional<Instant>> question_at;
    Locked<std::vector<std::pair<std::string, std::string>>> qa_history;
    Locked<std::vector<ChatMsg>> chat;
    Locked<std::vector<ChatMsg>> recent_exchanges;
    Locked<std::optional<ScreenTask>> pinned_problem;
    Locked<std::optional<std::uint64_t>> session;
    // The session log's newest entries; the older ones are in session_spill (taken under this lock).
    Locked<std::vector<SessionEntry>> session_log;
    SessionSpill session_spill;
    Locked<std::optional<std::filesystem::path>> last_session_dir;
    // The newest question's answer while it streams; empty once it has ended, however it ended.
    Locked<std::optional<StreamingAnswer>> streaming_answer;
    // What the legend picker returned in this run: the only paths an import reads.
    Locked<std::set<std::string>> picked_sources;
    Locked<std::optional<runtime::TaskHandle>> stt_task;
    // The pending words of the newest speech worker; empty before the first capture.
    Locked<std::shared_ptr<PendingWords>> pending_words;
    std::shared_ptr<journal::Journal> journal;
    std::shared_ptr<health::Health> health;
    std::shared_ptr<audio_queue::AudioQueue> audio_queue;
    std::atomic<std::uint64_t> capture_gen { 0 };
    std::atomic<std::uint64_t> answer_gen { 0 };
    std::atomic<std::uint64_t> question_gen { 0 };
    std::atomic<std::uint64_t> wisp_gen { 0 };
    std::atomic<std::uint64_t> last_wisp_auto_ms { 0 };
    std::atomic<std::uint64_t> reconnects { 0 };
    std::atomic<std::uint64_t> llm_failures { 0 };
    std::atomic<std::uint64_t> recovered_sessions { 0 };
    // The folders start-up listed as saved and not yet told of on the card: the only ones whose untold
    // mark the card's word may take away.
    Locked<std::set<std::string>> untold_at_start;
    std::atomic<bool> listening { false };
    std::atomic<bool> quitting { false };
    std::atomic<bool> screen_granted { false };
    // True when this looks like the first start on this data directory (no journal, no settings file,
    // not a self-check run); fixed by start-up before the state is shared, read-only afterwards.
    bool first_launch { false };

    // The callbacks the features above give the ones below: set before the state is shared, read-only after.
    Links links;

    // Every task that holds the shell, kept until it ends: the run cancels them and waits for them
    // before the shell goes.
    runtime::TaskSet tasks;

    // The shortcuts' held arrows, their repeat task and the newest fixture start.
    hotkeys::Keys keys;

    // The wisp's window anchor and the count of its running tasks.
    wisp::WispWork wisp_work;

    // The stored status with "listening" and "audioMode" taken from the flag and audio_mode, which are
    // the authority; the status lock is released before audio_mode is locked.
    StatusInfo status_snapshot() const;
    // Notes a line, question or answer in the session log, keeping the newest k_session_log_keep
    // entries in memory and the older ones in the spill; a text that is blank after trimming is not noted.
    void note(EntryKind kind, std::string const& text, Canned canned = Canned::No);
    // Notes a line heard at `at` (wall-clock ms) in its place among the entries in memory.
    void note_at(std::string const& text, std::uint64_t at);
    // The line noted as `old_text` at `at` now reads `text`; noted anew when it is no longer in memory.
    void renote(std::string const& old_text, std::uint64_t at, std::string const& text);
    Metrics metrics_snapshot() const;
    // Notes audio that was never transcribed, after every entry noted so far: its place is where the
    // speech worker found it, between the words before it and the words after it.
    void note_audio_gap(std::uint64_t at, std::uint64_t ms);
    // Moves the log's oldest entries past k_session_log_keep to the spill (the caller holds the log's lock).
    void spill_excess(std::vector<SessionEntry>& log);

    // Every feature's durations and clocks: set before the state is shared, read-only after.
    Timings timings;
    // The overlay windows' state: the card's position and mode, hover, the pointer monitor and tick.
    std::shared_ptr<overlays::Overlays> overlays;
    // The diagnostics log of this run; empty in a state built without diagnostics.
    std::shared_ptr<diag::Recorder> diag;

    // The captured samples counted for the diagnostics' audio level records, and the wall time in ms of
    // the newest such record.
    std::atomic<std::uint64_t> audio_samples { 0 };
    std::atomic<std::uint64_t> audio_level_at_ms { 0 };
};

using SharedState = std::shared_ptr<AppState>;

// The status at start: not listening, "mock"/"idle", the three models, the version and context path.
StatusInfo initial_status(config::Config const& config, std::string const& version);

// Appends a chat message and keeps the last 24.
void chat_push(Locked<std::vector<ChatMsg>>& chat, std::string role, std::string content);

}
