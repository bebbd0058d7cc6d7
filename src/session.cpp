/*
 * Takes finished transcript lines and asked questions into the shared AppState. Each goes to a
 * bounded list, the journal and the session log, and a question then starts the answer stream
 * under a new id. Each list changes inside its own with() call, so only one lock is held at a
 * time.
 */
#include "session.hpp"

#include "journal.hpp"
#include "llm.hpp"
#include "util.hpp"

namespace session {

void note(state::AppState& state, std::uint8_t kind, std::string const& text)
{
    if (util::is_blank(text))
        return;
    state.session_log.with([&](std::vector<state::SessionEntry>& log) {
        log.push_back(state::SessionEntry { text, util::now_ms(), kind });
        // Drops the oldest entries from the front: at 4001 entries, one is erased, leaving the
        // newest 4000.
        if (log.size() > k_session_log_keep)
            log.erase(log.begin(), log.end() - std::ptrdiff_t(k_session_log_keep));
    });
}

runtime::Task<void> ask(shell::Shell& app, state::SharedState state, std::string question)
{
    // fetch_add returns the old value, so adding one makes the id the counter's value after this
    // increment.
    std::uint64_t id = state->answer_gen.fetch_add(1) + 1;
    state->question_at.set(std::chrono::steady_clock::now());
    state->journal->event("question", util::json { { "text", question } }, true);
    note(*state, 1, question);
    util::emit(app, "question", util::json { { "at", util::now_ms() }, { "text", question } });
    // The automatic wisp trigger joins here once the wisp exists.
    co_await llm::stream_answer(app, state, std::move(question), id);
}

runtime::Task<void> on_final_line(shell::Shell&, state::SharedState state, std::string text)
{
    state->transcript.with([&](std::vector<state::TranscriptLine>& lines) {
        lines.push_back(state::TranscriptLine { text, true, util::now_ms() });
        if (lines.size() > k_transcript_keep)
            lines.erase(lines.begin(), lines.end() - std::ptrdiff_t(k_transcript_keep));
    });
    state->journal->event("transcript_final", util::json { { "text", text } });
    note(*state, 0, text);
    // With no co_await in the body, this co_return is what makes the function a coroutine
    // returning Task.
    co_return;
}

}
