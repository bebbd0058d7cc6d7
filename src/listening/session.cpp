#include "listening/session.hpp"

#include "answer/run.hpp"
#include "core/diag.hpp"
#include "core/journal.hpp"
#include "base/util.hpp"
#include "shell/shell.hpp"
#include "core/health.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <mutex>
#include <utility>

namespace session {

namespace {

using json = util::json;

// Walks the text one character at a time; an ill-formed byte comes back as c < 0. f returns false to stop.
template<class F>
void for_each_char(std::string_view text, F f)
{
    auto const* s = reinterpret_cast<std::uint8_t const*>(text.data());
    auto const length = std::int32_t(text.size());
    std::int32_t i = 0;
    while (i < length) {
        std::int32_t const start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (!f(std::size_t(start), std::size_t(i), c))
            return;
    }
}

bool is_space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

// Letters and digits in the Unicode sense: the Alphabetic property or any numeric category.
bool is_alnum(UChar32 c) { return c >= 0 && (u_isUAlphabetic(c) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0); }

std::string_view trim_view(std::string_view text)
{
    std::size_t begin = text.size();
    std::size_t end = 0;
    for_each_char(text, [&](std::size_t start, std::size_t next, UChar32 c) {
        if (is_space(c))
            return true;
        if (begin == text.size())
            begin = start;
        end = next;
        return true;
    });
    return begin >= end ? std::string_view {} : text.substr(begin, end - begin);
}

// Full Unicode lower-casing with the root locale's rules, so the result does not depend on the
// process's locale.
std::string lower(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), std::int32_t(text.size())), sink, nullptr, status);
    if (U_FAILURE(status))
        return std::string(text);
    return out;
}

template<std::size_t N>
bool starts_with_any(std::string_view text, std::array<std::string_view, N> const& table)
{
    return std::any_of(table.begin(), table.end(), [&](std::string_view entry) { return text.starts_with(entry); });
}

// The run of characters up to the first white space.
std::string_view first_word(std::string_view text)
{
    std::size_t end = text.size();
    for_each_char(text, [&](std::size_t start, std::size_t, UChar32 c) {
        if (!is_space(c))
            return true;
        end = start;
        return false;
    });
    return text.substr(0, end);
}

// The word without the characters at either end that are neither alphanumeric nor "-".
std::string_view strip_word(std::string_view word)
{
    std::size_t begin = word.size();
    std::size_t end = 0;
    for_each_char(word, [&](std::size_t start, std::size_t next, UChar32 c) {
        if (!is_alnum(c) && c != '-')
            return true;
        if (begin == word.size())
            begin = start;
        end = next;
        return true;
    });
    return begin >= end ? std::string_view {} : word.substr(begin, end - begin);
}

// What separates a filler from the next word: white space, ",", "-", ".", ":" and the em dash.
std::string_view skip_separators(std::string_view text)
{
    std::size_t begin = text.size();
    for_each_char(text, [&](std::size_t start, std::size_t, UChar32 c) {
        if (is_space(c) || c == ',' || c == '-' || c == '.' || c == ':' || c == 0x2014)
            return true;
        begin = start;
        return false;
    });
    return text.substr(begin);
}

// The rest of the line after at most four leading filler words.
std::string_view skip_fillers(std::string_view rest)
{
    for (int skipped = 0; skipped < k_max_fillers && !rest.empty(); ++skipped) {
        std::string_view word = first_word(rest);
        std::string_view stripped = strip_word(word);
        if (std::find(FILLERS.begin(), FILLERS.end(), stripped) == FILLERS.end())
            break;
        rest = skip_separators(rest.substr(word.size()));
    }
    return rest;
}

// Starts the linked wisp trigger as a task of its own; the answer does not wait for it, and what
// happens inside it stays there. Without the link nothing starts: the decision is journaled already.
void start_auto_wisp(shell::Shell& app, state::SharedState state)
{
    if (!state->links.wisp_trigger)
        return;
    auto run = [](shell::Shell& app, state::SharedState state) -> runtime::Task<void> { co_await state->links.wisp_trigger(app, state, true); };
    health::spawn_guarded(state, "wisp", run(app, state), health::Beat::No);
}

}

bool is_question(std::string_view text)
{
    std::string_view const t = trim_view(text);
    if (util::char_count(t) < k_min_question_chars)
        return false;
    if (t.find('?') != std::string_view::npos)
        return true;
    std::string const lowered = lower(t);
    std::string_view const rest = skip_fillers(lowered);
    if (starts_with_any(rest, STARTERS) || starts_with_any(lowered, STARTERS))
        return true;
    return std::any_of(PHRASES.begin(), PHRASES.end(), [&](std::string_view phrase) { return lowered.find(phrase) != std::string::npos; });
}

std::string normalize_question(std::string_view text)
{
    std::string const lowered = lower(text);
    std::string out;
    out.reserve(lowered.size());
    bool gap = false;
    for_each_char(lowered, [&](std::size_t start, std::size_t next, UChar32 c) {
        if (is_space(c)) {
            gap = !out.empty();
        } else if (is_alnum(c)) {
            if (gap)
                out += ' ';
            gap = false;
            out.append(lowered, start, next - start);
        }
        return true;
    });
    return out;
}

runtime::Task<void> on_final_line(shell::Shell& app, state::SharedState state, std::string text)
{
    keep_line(*state, text);
    look_for_question(app, state, std::move(text));
    co_return;
}

namespace {

// Puts a line in its place by time among the kept ones, the newest 200.
void insert_transcript(state::AppState& state, std::string const& text, std::uint64_t at)
{
    state.transcript.with([&](std::vector<state::TranscriptLine>& lines) {
        lines.insert(util::place_by_time(lines, at, &state::TranscriptLine::ts), state::TranscriptLine { text, true, at });
        if (lines.size() > k_transcript_keep)
            lines.erase(lines.begin(), lines.end() - std::ptrdiff_t(k_transcript_keep));
    });
}

}

void keep_line(state::AppState& state, std::string const& text)
{
    insert_transcript(state, text, util::now_ms());
    state.journal->event("transcript_final", json { { "text", text } });
    state.note(state::EntryKind::Line, text);
}

void keep_gap(shell::Shell& app, state::AppState& state, audio_queue::Gap const& gap)
{
    if (gap.ms == 0)
        return;
    state.journal->event("audio_gap", json { { "from", gap.from }, { "ms", gap.ms }, { "to", gap.to } }, true);
    state.note_audio_gap(gap.from, gap.ms);
    state.health->log().write("warn", "audio_gap", json { { "ms", gap.ms } });
    app.emit("speech_gap", json { { "ms", gap.ms } });
}

void look_for_question(shell::Shell& app, state::SharedState const& state, std::string text)
{
    if (!is_question(text))
        return;
    std::uint64_t const gen = state->question_gen.fetch_add(1) + 1;
    // The answer it starts is the "llm" worker's; the wait before it beats nothing.
    health::spawn_guarded(state, "llm", dispatch_question(app, state, std::move(text), gen), health::Beat::No);
}

namespace {

// The sentence in progress follows the words kept before it, though it began to show earlier (an
// interim ending in "?" has them kept at once): stamped no earlier than they were, it stays after them
// wherever it is kept. Called once their records are journaled.
void interim_after_kept(state::PendingWords& words)
{
    if (!words.interim.empty())
        words.interim_at = std::max(words.interim_at, util::now_ms());
}

// keep_words with the words' lock held by the caller.
std::string keep_words_locked(state::AppState& state, state::PendingWords& words)
{
    std::string line = std::exchange(words.text, {});
    auto confirms = std::exchange(words.confirms, std::nullopt);
    if (line.empty())
        return line;
    if (!confirms) {
        keep_line(state, line);
        interim_after_kept(words);
        return line;
    }
    // The confirmation takes the place of the line kept unconfirmed, at the time it was heard: the
    // record holds the sentence once. The journal says which line it replaces, for the next start.
    bool const replaced = state.transcript.with([&](std::vector<state::TranscriptLine>& lines) {
        auto it = std::find_if(lines.rbegin(), lines.rend(), [&](state::TranscriptLine const& l) { return l.ts == confirms->at && l.text == confirms->line; });
        if (it == lines.rend())
            return false;
        it->text = line;
        return true;
    });
    if (!replaced)
        insert_transcript(state, line, confirms->at);
    state.journal->event("transcript_final", json { { "at", confirms->at }, { "confirms", confirms->at }, { "text", line } });
    state.renote(confirms->line, confirms->at, line);
    interim_after_kept(words);
    return line;
}

// Keeps the interim result the words end with as a line marked unconfirmed, at the time it was heard
// (or the words before it were kept), and remembers it, so that a final result that confirms it later
// takes its place.
void keep_interim_locked(state::AppState& state, state::PendingWords& words)
{
    std::string shown = std::exchange(words.interim, {});
    std::uint64_t at = std::exchange(words.interim_at, 0);
    if (util::is_blank(shown))
        return;
    if (at == 0)
        at = util::now_ms();
    std::string line = shown + " " + k_unconfirmed_mark;
    insert_transcript(state, line, at);
    state.journal->event("transcript_final", json { { "at", at }, { "text", line }, { "unconfirmed", true } });
    state.note_at(line, at);
    words.unconfirmed = state::Unconfirmed { std::move(shown), std::move(line), at };
}

// The words and then the interim result after them, as a connection's end or a stop keeps them.
std::string keep_all_locked(state::AppState& state, state::PendingWords& words)
{
    std::string line = keep_words_locked(state, words);
    keep_interim_locked(state, words);
    return line;
}

}

std::string keep_words(state::AppState& state, state::PendingWords& words)
{
    std::lock_guard lock(words.mutex);
    return keep_words_locked(state, words);
}

void keep_words_and_ask(shell::Shell& app, state::SharedState const& state, state::PendingWords& words)
{
    if (auto line = keep_words(*state, words); !line.empty())
        look_for_question(app, state, std::move(line));
}

void keep_all(shell::Shell& app, state::SharedState const& state, state::PendingWords& words, Ask ask)
{
    std::string line;
    {
        std::lock_guard lock(words.mutex);
        line = keep_all_locked(*state, words);
    }
    if (ask == Ask::Yes && !line.empty())
        look_for_question(app, state, std::move(line));
}

std::string keep_pending(state::AppState& state)
{
    auto words = state.pending_words.get();
    if (!words)
        return {};
    std::lock_guard lock(words->mutex);
    return keep_all_locked(state, *words);
}

bool confirms(std::string_view shown, std::string_view final_text)
{
    std::string const kept = normalize_question(shown);
    std::string const heard = normalize_question(final_text);
    return !kept.empty() && heard.starts_with(kept) && (heard.size() == kept.size() || heard[kept.size()] == ' ');
}

runtime::Task<void> dispatch_question(shell::Shell& app, state::SharedState state, std::string text, std::uint64_t gen)
{
    // The state, and so its timings, live as long as this task.
    auto const& time = runtime::clock_or_real(state->timings.question_clock);
    co_await time.sleep(k_settle);
    // A newer question, or the end of the session, supersedes this one.
    if (state->question_gen.load(std::memory_order_acquire) != gen)
        co_return;

    std::string key = normalize_question(text);
    std::size_t const len = util::char_count(text);
    bool const repeat = state->last_question.with([&](std::optional<std::pair<std::string, state::Instant>>& last) {
        auto const now = time.now();
        if (last && last->first == key && now - last->second < k_dedup_window) {
            // A dropped repeat leaves the window where it was: it runs from the last answered question.
            diag::event(*state, "question", json { { "deduped", true }, { "len", len } });
            return true;
        }
        last = std::pair { std::move(key), now };
        return false;
    });
    if (repeat)
        co_return;

    diag::event(*state, "question", json { { "dispatched", true }, { "len", len } });
    // spawn_guarded records the worker's heartbeat before it starts.
    health::spawn_guarded(state, "llm", answer_candidate(app, state, std::move(text)));
}

runtime::Task<void> answer_candidate(shell::Shell& app, state::SharedState state, std::string text)
{
    co_await ask(app, std::move(state), std::move(text));
}

bool claim_auto_wisp(state::AppState& state, std::uint64_t now_ms)
{
    if (!state.settings.with([](settings::Settings const& s) { return s.wisp_auto; }))
        return false;
    if (state.wisp.with([](wisp::WispState const& w) { return w.visible; }))
        return false;
    std::uint64_t last = state.last_wisp_auto_ms.load();
    std::uint64_t const since = now_ms > last ? now_ms - last : 0;
    if (last != 0 && since < k_wisp_auto_spacing_ms)
        return false;
    // Of two questions that pass the spacing test together, only the one whose swap lands starts the wisp.
    return state.last_wisp_auto_ms.compare_exchange_strong(last, now_ms);
}

runtime::Task<void> ask(shell::Shell& app, state::SharedState state, std::string question)
{
    // From here every older answer still streaming sees the generation move and ends as cancelled.
    std::uint64_t const id = state->answer_gen.fetch_add(1) + 1;
    // The answer's budget is measured on the real monotonic clock, whatever clock question handling uses.
    state->question_at.set(std::chrono::steady_clock::now());
    // The records of its answer carry the same id: the next start gives them to this question only.
    state->journal->event("question", json { { "id", id }, { "text", question } }, true);
    state->note(state::EntryKind::Question, question);
    app.emit("question", json { { "at", util::now_ms() }, { "text", question } });

    std::uint64_t const now = runtime::clock_or_real(state->timings.question_clock).wall_ms();
    if (claim_auto_wisp(*state, now)) {
        state->journal->event("wisp_auto", json { { "at", now } });
        start_auto_wisp(app, state);
    }

    co_await llm::stream_answer(app, state, std::move(question), id);
}

}
