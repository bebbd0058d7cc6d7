// Transcript lines of the interview: every finished utterance, from the speech worker or the scripted
// mock line, is kept here, journaled and noted in the session log. Runs inside the caller's task (the
// speech worker awaits it, so lines stay in order); it takes one AppState lock at a time. Question
// detection and the hand-over to the answer engine are not here yet.
#pragma once

#include "runtime.hpp"
#include "state.hpp"

#include <string>

namespace shell {
class Shell;
}

namespace session {

// How many finished lines the live transcript keeps.
inline constexpr std::size_t k_transcript_keep = 200;
// How many entries the session log keeps.
inline constexpr std::size_t k_session_log_keep = 4000;

// Appends one entry (0 a transcript line, 1 a question, 2 an answer) to the session log, keeping the
// newest 4000; a text that is blank after trimming is not noted.
void note(state::AppState& state, std::uint8_t kind, std::string const& text);

// Asks a question: a new answer id, the question's arrival time, the "question" journal record, session
// log entry and event, then the answer run, which this awaits.
runtime::Task<void> ask(shell::Shell& app, state::SharedState state, std::string question);

// Keeps the line (the newest 200), journals "transcript_final" {text} and notes it in the session log.
runtime::Task<void> on_final_line(shell::Shell& app, state::SharedState state, std::string text);

}
