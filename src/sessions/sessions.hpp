// Interview sessions: the start/stop dialog and its latch, the session state, the stop that lets the
// speech worker deliver its last words, and the folder every finished session leaves in the data
// directory (transcript.md, questions.md, the model-written summary.md and summary.json, with the
// answers scored by the Tarvik service). The commands run on the main thread (prompt, cancel)
// or as tasks on the shared runtime (confirm start and stop, reveal); the folder and the debrief are written by
// the guarded worker "summary". One AppState lock at a time, never across a file write or a network
// wait. Noting lines, questions and answers in the session log is session::note's work, not this one's.
#pragma once

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "core/journal.hpp"
#include "core/state.hpp"
#include "core/timings.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace shell {
class Shell;
}

namespace sessions {

using json = nlohmann::json;
using util::Result;

// A stop and the debrief wait as the state's timings.sessions says (sessions::Timing, in
// core/timings.hpp).

// ---- Lifecycle ----

// Begins a session unless one is active: the start time, an empty log, "session.start".
void start(state::AppState& state);
// Offers the dialog ("start" or "stop"), saves the window state once, makes the card interactive.
void prompt(shell::Shell& app, state::AppState& state);
// Closes the dialog and restores the window state from before it.
void cancel_prompt(shell::Shell& app, state::AppState& state);
// The confirmed start: the session and capture in mode "mix"; the error is capture's, unchanged.
runtime::Task<Result<>> confirm_start(shell::Shell& app, state::SharedState state);
// The confirmed stop: capture stopped, the speech worker given its time, the summary worker started.
// Returns without waiting for the folder.
runtime::Task<void> confirm_stop(shell::Shell& app, state::SharedState state);
// The reply to a confirmed stop: {"saveWaitMs": the report limit, "sessionsDir": <data dir>/sessions}.
// The folder itself is named only once the summary worker writes it; should its report never reach the
// page, the page can still tell the user where sessions are kept.
json stop_reply(state::AppState const& state);
// Shows the last session folder, once the opener has told how it went; "no finished session yet" or
// "could not reveal <dir>: <why>".
runtime::Task<Result<>> reveal(state::SharedState state);

// ---- The folder ----

// One question of the session with the first answer noted after it (empty when none).
struct QaTurn {
    std::string question;
    std::string answer;
    // The answer is the canned fallback: not the candidate's answer to this question, so not scored.
    state::Canned canned { state::Canned::No };
    // The answer is the part the card showed when the session ended while it streamed.
    state::Cut cut { state::Cut::No };
};
std::vector<QaTurn> turns(std::vector<state::SessionEntry> const& entries);

// Puts what the card showed of an answer still streaming at the session's end under its question, as
// a cut answer, unless the entries hold no such question or an answer to it already.
void add_shown_answer(std::vector<state::SessionEntry>& entries, std::optional<state::StreamingAnswer> const& shown);

// What the files say about the session's span.
struct Span {
    std::uint64_t started { 0 };
    std::uint64_t end { 0 };
    std::uint64_t questions { 0 };
    std::uint64_t duration() const { return end > started ? end - started : 0; }
};

// "YYYY-MM-DD HH:MM:SS UTC", "HH:MM:SS UTC" and "1h 2m 3s" / "2m 3s" / "3s" of milliseconds.
std::string utc_stamp(std::uint64_t ms);
std::string clock(std::uint64_t ms);
std::string duration_label(std::uint64_t ms);

// What stands beside the label of an answer that is the canned fallback, in transcript.md.
inline constexpr char k_canned_mark[] = "(canned fallback, the model failed)";
// What stands beside the label of an answer the session's end cut short while it streamed.
inline constexpr char k_cut_mark[] = "(cut short when the session ended)";

// How a gap in the record begins, in transcript.md and questions.md.
inline constexpr char k_gap_mark_lead[] = "Gap in the record: ";
// The line that stands for a gap (EntryKind::Gap): "- _Gap in the record: 3 transcript lines and 1
// question were lost here, between HH:MM:SS UTC and HH:MM:SS UTC (why)._"
std::string gap_mark(state::SessionEntry const& gap);
// What follows the seconds in the line for audio that was never transcribed (EntryKind::AudioGap):
// "- [HH:MM:SS UTC] _12.4 s of audio were not transcribed here: …_".
inline constexpr char k_audio_gap_mark[] = " s of audio were not transcribed here: the speech relay could not be reached for longer than the audio kept meanwhile, or the listening ended first.";
std::string audio_gap_mark(state::SessionEntry const& gap);

std::string transcript_md(std::vector<state::SessionEntry> const& entries, Span span);
std::string questions_md(std::vector<state::SessionEntry> const& entries, Span span);

// Writes the bytes to the target's name with the extension "tmp", then renames that over the target.
Result<> write_atomic(std::filesystem::path const& target, std::string const& bytes);

// Makes a new folder <data dir>/sessions/<end>, or <end>-2, <end>-3 … when that name is taken: a
// finish never writes into the folder of another. The error is "mkdir <folder>: <why>".
Result<std::filesystem::path> create_folder(std::filesystem::path const& data_dir, std::uint64_t end);

// Hands on the speech worker's pending words, takes the session and its log and writes the folder and
// the debrief; every outcome is an event and a journal record.
runtime::Task<void> finish(shell::Shell& app, state::SharedState state);

// The file that marks a session folder whose finish has not ended yet.
inline constexpr char k_incomplete_marker[] = ".incomplete";
// The file in a session folder whose transcript is written: {"started": the session's start time}.
inline constexpr char k_session_marker[] = ".session";
// The start times of the sessions whose folders hold them: a start neither saves them again from the
// journal nor replays their lines, whatever the journal could record of their end.
journal::HeldSessions held_sessions(std::filesystem::path const& data_dir);
// Removes the mark: the finish has written everything it will.
void mark_complete(std::filesystem::path const& dir);
// At start-up: removes stray temporary files from the session folders and folders a kill left without a
// transcript, and returns the folders whose finish was cut short (they keep their mark).
std::vector<std::filesystem::path> sweep(std::filesystem::path const& data_dir);

// Writes a session of an earlier run that only the journal holds: transcript.md, questions.md and the
// untold mark in the folder its finish made but could not fill (when the journal names one that holds
// no transcript), or in the one an earlier start saved it in without journaling so (it holds this very
// transcript), else in a new folder named by its last record. The folder keeps its incomplete mark, so
// the sweep reports it; the folder is on the device when this returns.
Result<std::filesystem::path> save_interrupted(std::filesystem::path const& data_dir, journal::Interrupted const& session);
// Start-up's part for sessions, after the journal's first records: saves the recovery's interrupted
// sessions (each one journaled as "session_recovered" and taken out of the recovery; one that cannot
// be saved stays, and so does the kept copy of the journal that holds it), then sweeps the folders and
// names every incomplete one once, and puts every saved session the card has not told of yet into the
// recovery's `restored`. With no lines left to replay, the kept copy goes once the journal is flushed.
// A session whose stop kept its transcript elsewhere (the stop found room neither in the data folder nor
// in the journal) is not saved from the journal, which may hold only its beginning: start-up says where
// the whole one is and journals "session_elsewhere" {"at", "file"}.
void recover_at_start(std::filesystem::path const& data_dir, journal::Journal& journal, journal::Recovery& recovery);
// The file such a stop wrote the session's transcript to, found by its title in the places the stop
// uses (files of this user only).
std::optional<std::filesystem::path> kept_elsewhere(journal::Interrupted const& session);

// The file in a folder that start-up saved from the journal, until the card has said so: what the card
// is to say ({"lines", "questions", "answers", "unsaved"}). A start killed before the card showed it
// leaves it for the next start to tell.
inline constexpr char k_untold_marker[] = ".untold";
// What the card says of an interrupted session saved in `dir`.
journal::Restored restored_of(std::filesystem::path const& dir, journal::Interrupted const& session);
// Lists the saved sessions whose folders still carry the untold mark, by folder name.
std::vector<journal::Restored> list_untold(std::filesystem::path const& data_dir);
// The card has shown the notices of these folders (a list of folder paths): removes their untold marks
// and journals "session_recovered_shown" for each. Only a folder start-up listed (the state's
// untold_at_start) is touched; any other path is ignored.
Result<> remove_untold_marks(state::AppState& state, json const& dirs);

// Writes transcript.md and questions.md of a running session without any network wait (the process is
// about to end on a signal), after handing on the speech worker's pending words; gives the folder
// written, or nothing when no session is active. The error is what the user is told: what could not be
// written and where the session's lines are: in the journal, for the next start to save, when it took
// all of them; otherwise in a file elsewhere (the user's state folder or the temporary folder), named,
// or nowhere, said plainly.
Result<std::optional<std::filesystem::path>> save_on_exit(shell::Shell& app, state::AppState& state);

// ---- The debrief ----

inline constexpr char k_debrief_prompt[] =
    "You write the debrief for one interview session recorded by Orvenna, for the candidate who just finished it. You "
    "receive the session transcript and, per question, Tarvik gate probabilities in 0..1: answered_well, complete, "
    "is_technical, needs_followup (0.5 is neutral, a missing value means the signal was unavailable). Write Markdown "
    "with exactly these sections: `## Topics covered`, `## Per-question verdicts` (one bullet per question, quoting the "
    "probabilities as numbers and saying what they imply), `## Strengths`, `## Gaps`, `## What to study next`. Be "
    "specific and short. Ground every verdict in the transcript and the probabilities; never invent a question that is "
    "not in the transcript, and say a signal was unavailable instead of guessing it.";

// The transcript the model sees is cut to this many characters (plus "…").
inline constexpr std::size_t k_debrief_transcript_chars = 24000;

struct Summary {
    std::string markdown;
    json record;
};

// The debrief of the taken entries: scores every turn, asks the model on the "import" lane and gives
// the Markdown and the summary.json record, or the message for the user.
runtime::Task<Result<Summary>> summarize(shell::Shell& app, state::SharedState state, std::vector<state::SessionEntry> entries,
    std::string transcript, Span span);
// The user message of the debrief request; with Canned::Yes it says how to read a canned answer, with
// Cut::Yes how to read a cut one.
std::string debrief_user_text(std::string const& transcript, json const& gate_turns, state::Canned canned = state::Canned::No,
    state::Cut cut = state::Cut::No);
// The line summary.md ends with when answers of these questions (numbers from 1) were canned.
std::string canned_note(json const& numbers);
// Reports a failed debrief: error record, "summary.error", "session_summary" {ok: false}.
void summary_error(shell::Shell& app, state::AppState& state, std::filesystem::path const& dir, std::string const& message);

// ---- Tarvik scoring ----

struct Gate {
    std::string_view name;
    std::string_view instructions;
    std::string_view when_true;
    std::string_view when_false;
};
extern std::vector<Gate> const GATES;

// Gate name to a score in 0..1, for the gates that were scored.
using Scores = std::map<std::string, double>;
// Scores, or the failure word of the turn ("no_key", "timeout", "status 503" …).
using TurnScore = std::variant<Scores, std::string>;

// The request address: TARVIK_ENDPOINT trimmed when not blank, else TARVIK_BASE without its trailing
// "/" followed by "/v1/systemone".
std::string tarvik_address(config::Config const& config);
json tarvik_body(std::string const& model, std::string const& question, std::string const& answer);
// The usable scores of a reply, clamped to 0..1.
Scores tarvik_scores(json const& reply);
// Scores one question and its answer.
runtime::Task<TurnScore> tarvik_turn(std::string question, std::string answer, state::SharedState state);

// One turn's scoring (tarvik_turn in the product).
using TurnScorer = std::function<runtime::Task<TurnScore>(std::string question, std::string answer)>;
// Every turn scored by `score`, side by side, in turn order. A scoring task that ends in a fault gives
// its turn the failure word "fault: " and the fault's message, and leaves the fault in the panic log.
runtime::Task<std::vector<TurnScore>> score_turns(std::vector<QaTurn> const& qa, TurnScorer score);

}
