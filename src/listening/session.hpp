// Transcript lines and questions of the interview. Every finished utterance, from the speech worker or
// the scripted mock line, is kept here, journaled and noted in the session log, and a cheap word test
// decides whether the interviewer asked a question. A question settles for 900 ms (a newer one or a
// session stop drops it), a repeat within 10 s is dropped, and the rest are answered by the guarded
// worker "llm" through `ask`, which is also where typed questions enter. The automatic wisp after a
// question starts through the state's wisp_trigger link. Everything runs as tasks on the shared
// runtime, one AppState lock at a time; the session lifecycle and folders are not here.
#pragma once

#include "base/runtime.hpp"
#include "core/audio_queue.hpp"
#include "core/state.hpp"
#include "core/timings.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace shell {
class Shell;
}

namespace session {

// How many finished lines the live transcript keeps.
inline constexpr std::size_t k_transcript_keep = 200;
// A detected question waits this long before it is answered, so that a correction can replace it.
inline constexpr auto k_settle = std::chrono::milliseconds(900);
// The same question (normalized) is not answered twice within this window.
inline constexpr auto k_dedup_window = std::chrono::seconds(10);
// Automatic wisp triggers are at least this far apart (wall-clock milliseconds).
inline constexpr std::uint64_t k_wisp_auto_spacing_ms = 3000;
// Lines shorter than this (in characters, after trimming) are never questions.
inline constexpr std::size_t k_min_question_chars = 12;
// At most this many leading filler words are skipped before looking for a starter.
inline constexpr int k_max_fillers = 4;

// The word tables of the question test, lower-case UTF-8. A line matches a starter when it begins with
// it (most carry their trailing space), and a phrase when it contains it anywhere. Sized by their
// initializers, so that no slot is left empty: "" would match every line.
inline constexpr auto FILLERS = std::to_array<std::string_view>({
    "ну", "так", "хорошо", "окей", "ок", "ладно", "итак", "смотри", "смотрите", "кстати", "теперь", "далее", "дальше",
    "давай", "давайте", "вот", "и", "а", "ещё", "еще", "тогда",
});

inline constexpr auto STARTERS = std::to_array<std::string_view>({
    "what ", "why ", "how ", "when ", "where ", "which ", "who ", "can you ", "could you ", "would you ", "tell me ",
    "explain ", "describe ", "walk me ", "design ", "implement ", "write a ", "write an ", "let's ", "lets ", "suppose ",
    "imagine ", "given ", "что ", "как ", "почему ", "зачем ", "когда ", "где ", "куда ", "откуда ", "какой ", "какая ",
    "какие ", "какое ", "каких ", "сколько ", "кто ", "чем ", "кого ", "кому ", "можешь ", "можете ", "можно ли ",
    "есть ли ", "напиши", "объясни", "расскажи", "опиши", "покажи", "сделай", "перечисли", "приведи", "дай ", "дайте ",
    "сравни", "реализуй", "найди", "исправь", "оптимизируй", "разбери", "поясни", "сформулируй", "придумай", "назови",
    "посчитай", "вычисли", "докажи", "определи", "продемонстрируй", "обсудим", "поговорим", "напишем", "реализуем",
    "разберём", "разберем", "перепиши", "упрости", "построй", "нарисуй", "ускорь", "почини", "проверь", "расскажешь",
    "объяснишь", "сможешь", "смог бы", "смогли бы",
});

inline constexpr auto PHRASES = std::to_array<std::string_view>({
    "difference between", "what is", "what's", "how would", "how do", "can you tell", "tell me about",
    "give me an example", "time complexity", "space complexity", "write a function", "implement a", "explain how",
    "что такое", "как работает", "как бы ты", "как бы вы", "в чём разница", "в чем разница", "чем отличается",
    "чем отличаются", "какая разница", "что будет", "что произойдёт", "что произойдет", "сколько времени",
    "временная сложность", "пространственная сложность", "приведи пример", "напиши на", "реализуй на",
    "как ты думаешь", "как вы думаете", "можешь ли", "стоит ли", "нужно ли", "какой смысл",
});

// Whether the interviewer's line asks something.
bool is_question(std::string_view text);
// The de-duplication key: lower-cased, everything neither alphanumeric nor white space removed, words
// joined by single spaces.
std::string normalize_question(std::string_view text);

// Question handling measures its settle, de-duplication and automatic wisp stamp on the state's
// timings.question_clock, or on real time when that is empty.

// Keeps the line (the newest 200), journals "transcript_final" {text}, notes it in the session log and,
// for a question, advances the question generation and starts its dispatcher. Returns once that is done;
// it never waits for the answer.
runtime::Task<void> on_final_line(shell::Shell& app, state::SharedState state, std::string text);

// The first half of on_final_line: the line kept, journaled and noted, no question test.
void keep_line(state::AppState& state, std::string const& text);
// Audio that will never be transcribed (the backlog's oldest, dropped to keep its bound, or what was
// left when the listening ended first), told where the speech worker found it: the journal record
// "audio_gap" {from, ms, to}, flushed at once, its line in the session log, and the "speech_gap" event
// {ms} for the card.
void keep_gap(shell::Shell& app, state::AppState& state, audio_queue::Gap const& gap);
// The second half: a question advances the question generation and starts its dispatcher.
void look_for_question(shell::Shell& app, state::SharedState const& state, std::string text);
// Keeps a speech worker's pending words as one line (keep_line), emptied, without looking for a
// question in it, and returns that line (empty when nothing was pending). The words' lock is held
// throughout, so a line goes once, and a stop that comes here before it saves the session waits for a
// hand-on in progress rather than save without its line.
std::string keep_words(state::AppState& state, state::PendingWords& words);
// keep_words, then question detection on the line: how a connection of the current capture hands its
// words on.
void keep_words_and_ask(shell::Shell& app, state::SharedState const& state, state::PendingWords& words);
// What follows the words of an interim result kept as a line: recognition had not confirmed them.
inline constexpr char k_unconfirmed_mark[] = "(unconfirmed)";
// Whether a connection's end asks question detection about the words it keeps.
enum class Ask { No, Yes };
// A connection's end (closed, dropped, an error, idle, the capture moving on): keep_words, asking when
// told to, then the interim result the card shows, if any, as a line of its own marked with
// k_unconfirmed_mark at the time it was heard, in order. That line is kept once; a final result that
// confirms it on a later connection takes its place.
void keep_all(shell::Shell& app, state::SharedState const& state, state::PendingWords& words, Ask ask);
// The stop's hand-on: keep_all on the current capture's pending words without asking (the session is
// ending, so a question among them is kept, not answered). Returns the line of the final words.
std::string keep_pending(state::AppState& state);
// Whether a final result confirms the words of an interim result kept unconfirmed: it begins with the
// same words, case and punctuation aside.
bool confirms(std::string_view shown, std::string_view final_text);

// The dispatcher of one detected question under generation `gen`: settles, drops the question when a
// newer one came or the session stopped, drops a repeat within 10 s, and otherwise starts the worker
// "llm" without waiting for it.
runtime::Task<void> dispatch_question(shell::Shell& app, state::SharedState state, std::string text, std::uint64_t gen);

// The body of the worker "llm" for a detected question.
runtime::Task<void> answer_candidate(shell::Shell& app, state::SharedState state, std::string text);

// The automatic wisp rule at wall-clock `now_ms`: the setting is on, the wisp is hidden, the last
// automatic trigger is none or at least 3000 ms old (a clock set back counts as no time passed), and
// this caller wins the swap of `last_wisp_auto_ms` to `now_ms`. True when the wisp should start.
bool claim_auto_wisp(state::AppState& state, std::uint64_t now_ms);

// Asks a question: a new answer id, the question's arrival time, the "question" journal record, session
// log entry and event, the automatic wisp when due, then the answer run, which this awaits.
runtime::Task<void> ask(shell::Shell& app, state::SharedState state, std::string question);

}
