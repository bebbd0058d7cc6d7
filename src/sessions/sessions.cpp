#include "sessions/sessions.hpp"

#include "listening/audio.hpp"
#include "listening/session.hpp"
#include "core/journal.hpp"
#include "overlays/overlays.hpp"
#include "platform/platform.hpp"
#include "shell/shell.hpp"
#include "base/util.hpp"
#include "core/health.hpp"
#include "core/diag.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <utility>

namespace sessions {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t k_ms_per_hour = 3'600'000;
constexpr std::uint64_t k_ms_per_minute = 60'000;

std::string two(std::uint64_t v)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "%02llu", static_cast<unsigned long long>(v));
    return buf;
}

using util::errno_text;

char const* label(std::uint8_t kind)
{
    switch (kind) {
    case 0:
        return "Speech";
    case 1:
        return "Interviewer";
    default:
        return "Candidate";
    }
}

std::string dir_text(fs::path const& dir) { return util::path_text(dir); }

struct Taken {
    std::vector<state::SessionEntry> entries;
    Span span;
    // Part of the log could not be read back: the folder is left marked incomplete.
    bool gap { false };
};

// Takes the session (none is active afterwards) and then, separately, the whole log: what its spill
// holds, then its newest entries.
Taken take_session(state::AppState& state)
{
    auto started = state.session.with([](std::optional<std::uint64_t>& s) { return std::exchange(s, std::nullopt); });
    auto entries = state.session_log.with([&](std::vector<state::SessionEntry>& log) {
        auto all = state.session_spill.take();
        all.insert(all.end(), std::make_move_iterator(log.begin()), std::make_move_iterator(log.end()));
        log.clear();
        return all;
    });
    // The answer still streaming when the session ends: what the card showed of it belongs to its question.
    add_shown_answer(entries, state.streaming_answer.get());
    Taken t;
    for (auto const& e : entries) {
        if (e.kind != state::EntryKind::Gap)
            continue;
        t.gap = true;
        std::string const said = "the session log's overflow file could not be read back whole: " + std::to_string(e.lost.total())
            + " entries between " + clock(e.at) + " and " + clock(e.until) + " are missing from the saved session and marked as a gap";
        state.journal->log_error("session", said);
        util::say("[sessions] " + said + "\n");
    }
    t.span.end = util::now_ms();
    t.span.started = started ? *started : (entries.empty() ? t.span.end : entries.front().at);
    for (auto const& e : entries)
        t.span.questions += e.kind == state::EntryKind::Question ? 1 : 0;
    t.entries = std::move(entries);
    return t;
}

struct Saved {
    fs::path dir;
    std::string transcript;
};

// The session ended without a folder that holds it: the journal is all that does, and the next start
// saves it from there (into `dir` when the finish made one).
void journal_unsaved(state::AppState& state, fs::path const& dir, std::string const& error)
{
    state.journal->event("session.unsaved", json { { "dir", dir.empty() ? std::string() : dir_text(dir) }, { "error", error } }, true);
}

// Where a transcript goes that neither its folder nor the journal could take: the user's state folder
// ($XDG_STATE_HOME/lumenfold, else ~/.local/state/lumenfold), then the temporary folder. Either may
// sit on another disk than the data folder.
struct Elsewhere {
    fs::path folder;
    // A folder of our own, made when missing; the temporary folder is only used.
    bool ours { false };
};
std::vector<Elsewhere> elsewhere_folders()
{
    std::vector<Elsewhere> out;
    auto state_home = util::env_text("XDG_STATE_HOME");
    auto home = util::env_text("HOME");
    if (state_home && fs::path(*state_home).is_absolute())
        out.push_back({ fs::path(*state_home) / "lumenfold", true });
    else if (home && fs::path(*home).is_absolute())
        out.push_back({ fs::path(*home) / ".local" / "state" / "lumenfold", true });
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (!ec)
        out.push_back({ tmp, false });
    return out;
}

// Writes the text whole and flushed to a new private file lumenfold-session-<end>.md (-2, -3 … when
// taken; never an existing path, the temporary folder being shared) in the first folder that takes it.
Result<fs::path> keep_elsewhere(std::string const& text, std::uint64_t end)
{
    std::string why = "no folder to write to";
    for (auto const& [folder, ours] : elsewhere_folders()) {
        if (ours) {
            if (auto made = util::make_private_dirs(folder); !made) {
                why = made.error().message;
                continue;
            }
        }
        for (unsigned n = 1; n < 100; ++n) {
            fs::path file = util::nth_name(folder / ("lumenfold-session-" + std::to_string(end)), n);
            file += ".md";
            int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, util::k_private_file_mode);
            if (fd < 0 && errno == EEXIST)
                continue;
            if (fd < 0) {
                why = dir_text(file) + ": " + errno_text(errno);
                break;
            }
            bool written = util::write_all(fd, text) && util::fsync_retrying(fd);
            int e = errno;
            ::close(fd);
            if (!written) {
                ::unlink(file.c_str());
                why = dir_text(file) + ": " + errno_text(e);
                break;
            }
            util::sync_folder_of(file);
            return Result<fs::path>(boost::system::in_place_value, file);
        }
    }
    return util::error(why);
}

// The folder could not hold the session: what becomes of its lines, as the user is told. The journal
// keeps them for the next start only when it took every record of the session (asked before this
// save journaled its own failure); otherwise the transcript goes to another place.
std::string unsaved_fate(Taken const& t, bool journaled)
{
    if (t.entries.empty())
        return "it held no line, question or answer";
    if (journaled)
        return "the next start will save it from the session journal";
    auto kept = keep_elsewhere(transcript_md(t.entries, t.span), t.span.end);
    if (kept)
        return "the session journal could not take it either; its transcript is saved in " + dir_text(*kept);
    return "the session journal could not take it either, nor could any other place (" + kept.error().message
        + "): its lines are lost";
}

// What the user is told of a session its folder could not hold.
util::Error unsaved(std::string const& why, std::string const& fate)
{
    return util::error("the interview session could not be saved (" + why + "); " + fate);
}

// The folder, transcript.md and questions.md, the last session folder, "session.finish" and
// "session_saved". When the folder or the transcript cannot be written (reported here), the error says
// why and what became of the session's lines.
Result<Saved> save_transcripts(shell::Shell& app, state::AppState& state, Taken const& t)
{
    // The records the next start saves a session from, as far as they are this session's: a loss the
    // journal had before the session began leaves its records whole.
    bool const journaled = state.journal->holds_every({ "session.start", "transcript_final", "question", "answer_done" }, t.span.started);
    // The event says where the lines are only when that is not the journal, as the card has no more to say then.
    auto told = [&](std::string const& error, std::string const& fate) { return journaled ? error : error + "; " + fate; };
    auto made = create_folder(state.config.data_dir, t.span.end);
    if (!made) {
        std::string fate = unsaved_fate(t, journaled);
        state.journal->log_error("session", made.error().message);
        journal_unsaved(state, {}, made.error().message);
        fs::path wanted = state.config.data_dir / "sessions" / std::to_string(t.span.end);
        app.emit("session_saved", json { { "dir", "" }, { "error", told("could not create " + dir_text(wanted), fate) }, { "turns", 0 } });
        return unsaved(made.error().message, fate);
    }
    fs::path dir = *made;

    std::string transcript = transcript_md(t.entries, t.span);
    if (auto w = write_atomic(dir / "transcript.md", transcript); !w) {
        std::string fate = unsaved_fate(t, journaled);
        state.journal->log_error("session", "transcript: " + w.error().message);
        journal_unsaved(state, dir, w.error().message);
        app.emit("session_saved", json { { "dir", dir_text(dir) }, { "error", told(w.error().message, fate) }, { "turns", t.span.questions } });
        return unsaved(w.error().message, fate);
    }
    if (auto w = write_atomic(dir / "questions.md", questions_md(t.entries, t.span)); !w)
        state.journal->log_error("session", "questions: " + w.error().message);
    // The folder says which session it holds: should the journal not take "session.finish", the next
    // start still knows not to save it a second time.
    if (auto w = util::write_file_replacing(dir / k_session_marker, util::dump(json { { "started", t.span.started } })); !w)
        state.journal->log_error("session", w.error().message);

    state.last_session_dir.set(dir);
    state.journal->event("session.finish",
        json { { "dir", dir_text(dir) }, { "entries", t.entries.size() }, { "ms", t.span.duration() }, { "turns", t.span.questions } }, true);
    app.emit("session_saved", json { { "dir", dir_text(dir) }, { "turns", t.span.questions } });
    return Saved { std::move(dir), std::move(transcript) };
}

}

// ---- Lifecycle ----

void start(state::AppState& state)
{
    state.session.with([&](std::optional<std::uint64_t>& session) {
        if (session)
            return;
        session = util::now_ms();
        state.session_log.with([&](std::vector<state::SessionEntry>& log) {
            log.clear();
            state.session_spill.clear();
        });
        state.journal->event("session.start", json { { "at", *session } });
    });
}

void prompt(shell::Shell& app, state::AppState& state)
{
    bool active = state.listening.load() || state.session.get().has_value();
    std::string action = active ? "stop" : "start";
    state.journal->event("session_prompt", json { { "action", action } });
    // The first of a run of dialogs keeps the card's mode, which the dialog's close gives back.
    auto& card = *state.overlays;
    if (!card.prompt_open.exchange(true, std::memory_order_acq_rel))
        card.prior_interactive.store(card.interactive.load(std::memory_order_acquire), std::memory_order_release);
    overlays::set_interactive(app, state, true);
    app.emit("session_prompt", json { { "action", action } });
}

void cancel_prompt(shell::Shell& app, state::AppState& state)
{
    state.overlays->prompt_open.store(false, std::memory_order_release);
    overlays::set_interactive(app, state, state.overlays->prior_interactive.load(std::memory_order_acquire));
    app.emit("session_prompt", json { { "action", "cancel" } });
}

runtime::Task<Result<>> confirm_start(shell::Shell& app, state::SharedState state)
{
    state->overlays->prompt_open.store(false, std::memory_order_release);
    overlays::set_interactive(app, *state, state->overlays->prior_interactive.load(std::memory_order_acquire));
    start(*state);
    auto started = co_await audio::start_live(app, state, "mix");
    if (started)
        co_return Result<> {};
    std::string message = started.error().message;
    state->session.set(std::nullopt);
    state->journal->log_error("session", "start failed: " + message);
    co_return util::error(message);
}

runtime::Task<void> confirm_stop(shell::Shell& app, state::SharedState state)
{
    auto flushed = co_await audio::stop_and_flush(app, state, state->timings.sessions.speech_flush);
    state->question_gen.fetch_add(1);

    auto summary = [](shell::Shell& app, state::SharedState state, audio::Flushed flushed) -> runtime::Task<void> {
        if (flushed.late_worker) {
            (void)co_await runtime::with_timeout(flushed.late_worker->join(), state->timings.sessions.late_words);
            std::uint64_t g = flushed.generation;
            (void)state->capture_gen.compare_exchange_strong(g, g + 1);
        }
        co_await finish(app, state);
    };
    health::spawn_guarded(state, "summary", summary(app, state, std::move(flushed)));
}

json stop_reply(state::AppState const& state)
{
    return json { { "saveWaitMs", state.timings.sessions.report_limit().count() }, { "sessionsDir", dir_text(state.config.data_dir / "sessions") } };
}

runtime::Task<Result<>> reveal(state::SharedState state)
{
    auto dir = state->last_session_dir.get();
    if (!dir)
        co_return util::error("no finished session yet");
    auto opener = platform::services().reveal;
    if (!opener)
        co_return util::error("could not reveal " + dir_text(*dir) + ": no file manager opener is installed");
    if (auto r = co_await opener->reveal(*dir); !r)
        co_return util::error("could not reveal " + dir_text(*dir) + ": " + r.error().message);
    co_return Result<> {};
}

// ---- The folder ----

void add_shown_answer(std::vector<state::SessionEntry>& entries, std::optional<state::StreamingAnswer> const& shown)
{
    if (!shown || util::is_blank(shown->text))
        return;
    // Its question is the newest one with these words; an answer after it (a stop that came after the
    // answer was noted) is the whole one.
    auto question = std::find_if(entries.rbegin(), entries.rend(),
        [&](state::SessionEntry const& e) { return e.kind == state::EntryKind::Question && e.text == shown->question; });
    if (question == entries.rend())
        return;
    auto turn_end = std::find_if(question.base(), entries.end(), [](state::SessionEntry const& e) { return e.kind == state::EntryKind::Question; });
    if (std::any_of(question.base(), turn_end, [](state::SessionEntry const& e) { return e.kind == state::EntryKind::Answer; }))
        return;
    entries.insert(turn_end, state::SessionEntry { shown->text, shown->at, state::EntryKind::Answer, state::Canned::No, state::Cut::Yes });
}

std::vector<QaTurn> turns(std::vector<state::SessionEntry> const& entries)
{
    std::vector<QaTurn> out;
    bool answered = true;
    for (auto const& e : entries) {
        if (e.kind == state::EntryKind::Question) {
            out.push_back({ e.text, {} });
            answered = false;
        } else if (e.kind == state::EntryKind::Answer && !answered) {
            out.back().answer = e.text;
            out.back().canned = e.canned;
            out.back().cut = e.cut;
            answered = true;
        }
    }
    return out;
}

std::string utc_stamp(std::uint64_t ms)
{
    std::uint64_t secs = ms / 1000;
    auto c = diag::civil_from_days(secs / 86400);
    char year[32];
    std::snprintf(year, sizeof year, "%04lld", static_cast<long long>(c.year));
    return std::string(year) + "-" + two(c.month) + "-" + two(c.day) + " " + clock(ms);
}

std::string clock(std::uint64_t ms)
{
    std::uint64_t secs = ms / 1000;
    std::uint64_t in_day = secs % 86400;
    return two(in_day / 3600) + ":" + two(in_day / 60 % 60) + ":" + two(in_day % 60) + " UTC";
}

std::string duration_label(std::uint64_t ms)
{
    std::uint64_t h = ms / k_ms_per_hour;
    std::uint64_t m = ms / k_ms_per_minute % 60;
    std::uint64_t s = ms / 1000 % 60;
    if (ms >= k_ms_per_hour)
        return std::to_string(h) + "h " + std::to_string(m) + "m " + std::to_string(s) + "s";
    if (m != 0)
        return std::to_string(m) + "m " + std::to_string(s) + "s";
    return std::to_string(s) + "s";
}

std::string gap_mark(state::SessionEntry const& gap)
{
    std::vector<std::string> parts;
    auto part = [&](std::uint64_t n, char const* one, char const* many) {
        if (n > 0)
            parts.push_back(std::to_string(n) + " " + (n == 1 ? one : many));
    };
    part(gap.lost.lines, "transcript line", "transcript lines");
    part(gap.lost.questions, "question", "questions");
    part(gap.lost.answers, "answer", "answers");
    std::string what;
    for (std::size_t i = 0; i < parts.size(); ++i)
        what += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
    if (what.empty())
        what = "some entries";
    bool const one = gap.lost.total() == 1;
    return std::string("- _") + k_gap_mark_lead + what + (one ? " was" : " were") + " lost here, between " + clock(gap.at) + " and "
        + clock(std::max(gap.until, gap.at)) + (gap.text.empty() ? "" : " (" + gap.text + ")") + "._";
}

std::string audio_gap_mark(state::SessionEntry const& gap)
{
    std::uint64_t const ms = gap.until > gap.at ? gap.until - gap.at : 0;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", double(ms) / 1000.0);
    return "- [" + clock(gap.at) + "] _" + seconds + k_audio_gap_mark + "_";
}

std::string transcript_md(std::vector<state::SessionEntry> const& entries, Span span)
{
    std::string out;
    out += "# Interview session — " + utc_stamp(span.started) + "\n\n";
    out += "- Started: " + clock(span.started) + "\n";
    out += "- Ended: " + clock(span.end) + "\n";
    out += "- Duration: " + duration_label(span.duration()) + "\n";
    out += "- Questions: " + std::to_string(span.questions) + "\n\n";

    out += "## Transcript\n\n";
    bool any_line = false;
    for (auto const& e : entries) {
        if (e.kind == state::EntryKind::Gap) {
            out += gap_mark(e) + "\n";
            continue;
        }
        if (e.kind == state::EntryKind::AudioGap) {
            out += audio_gap_mark(e) + "\n";
            continue;
        }
        if (e.kind != state::EntryKind::Line)
            continue;
        out += "- [" + clock(e.at) + "] " + label(0) + ": " + util::trim(e.text) + "\n";
        any_line = true;
    }
    out += any_line ? "\n" : "_No speech was captured._\n\n";

    out += "## Questions and answers\n\n";
    std::size_t number = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].kind != state::EntryKind::Question)
            continue;
        ++number;
        out += "### Q" + std::to_string(number) + " — " + clock(entries[i].at) + "\n\n";
        out += std::string("**") + label(1) + ":** " + util::trim(entries[i].text) + "\n\n";
        state::SessionEntry const* answer = nullptr;
        for (std::size_t j = i + 1; j < entries.size() && entries[j].kind != state::EntryKind::Question; ++j) {
            if (entries[j].kind == state::EntryKind::Answer) {
                answer = &entries[j];
                break;
            }
        }
        if (answer && answer->canned == state::Canned::Yes)
            out += std::string("**") + label(2) + " " + k_canned_mark + ":** " + util::trim(answer->text) + "\n\n";
        else if (answer && answer->cut == state::Cut::Yes)
            out += std::string("**") + label(2) + " " + k_cut_mark + ":** " + util::trim(answer->text) + "\n\n";
        else if (answer)
            out += std::string("**") + label(2) + ":** " + util::trim(answer->text) + "\n\n";
        else
            out += "_No answer was recorded._\n\n";
    }
    if (number == 0)
        out += "_No questions were detected in this session._\n";
    return out;
}

std::string questions_md(std::vector<state::SessionEntry> const& entries, Span span)
{
    std::vector<std::string> questions;
    std::vector<std::string> gaps;
    for (auto const& e : entries) {
        if (e.kind == state::EntryKind::Question && !util::is_blank(e.text))
            questions.push_back(util::trim(e.text));
        if (e.kind == state::EntryKind::Gap && e.lost.questions > 0)
            gaps.push_back(gap_mark(e));
    }
    std::string out;
    out += "# Interview questions — " + utc_stamp(span.started) + "\n\n";
    out += "- Session: " + clock(span.started) + " → " + clock(span.end) + " (" + duration_label(span.duration()) + ")\n";
    out += "- Questions: " + std::to_string(questions.size()) + "\n\n";
    if (questions.empty())
        out += "_No questions were detected in this session._\n";
    for (std::size_t i = 0; i < questions.size(); ++i)
        out += std::to_string(i + 1) + ". " + questions[i] + "\n";
    // Questions the record lost are not in the list: it says so.
    if (!gaps.empty())
        out += "\n";
    for (auto const& gap : gaps)
        out += gap + "\n";
    return out;
}

Result<> write_atomic(fs::path const& target, std::string const& bytes)
{
    fs::path tmp = target;
    tmp.replace_extension("tmp");
    if (auto fault = util::replace_whole(target, tmp, util::k_private_file_mode, [&](int fd) { return util::write_all(fd, bytes); }))
        return util::error(dir_text(fault->path) + ": " + errno_text(fault->error));
    return {};
}

Result<fs::path> create_folder(fs::path const& data_dir, std::uint64_t end)
{
    fs::path base = data_dir / "sessions" / std::to_string(end);
    if (auto made = util::make_private_dirs(base.parent_path()); !made)
        return util::error("mkdir " + dir_text(base) + ": " + made.error().message);
    // A name is claimed by creating it: two finishes in the same millisecond get two folders.
    for (unsigned n = 1; n < 1000; ++n) {
        fs::path dir = util::nth_name(base, n);
        if (::mkdir(dir.c_str(), util::k_private_dir_mode) == 0) {
            // The mark goes when the finish has written all it will; a kill before leaves it for the
            // next start to report.
            if (auto marked = util::write_file_replacing(dir / k_incomplete_marker, ""); !marked)
                return util::error("mkdir " + dir_text(dir) + ": " + marked.error().message);
            return Result<fs::path>(boost::system::in_place_value, dir);
        }
        if (errno != EEXIST)
            return util::error("mkdir " + dir_text(dir) + ": " + errno_text(errno));
    }
    return util::error("mkdir " + dir_text(base) + ": " + errno_text(EEXIST));
}

runtime::Task<void> finish(shell::Shell& app, state::SharedState state)
{
    // The sentence the speech worker is still gathering belongs to this session.
    session::keep_pending(*state);
    Taken taken = take_session(*state);
    auto saved = save_transcripts(app, *state, taken);
    if (!saved)
        co_return;
    fs::path dir = saved->dir;

    // Whatever the debrief's outcome, the folder is as whole as it will get once this ends; one that
    // lost part of its log stays marked incomplete.
    struct Complete {
        fs::path dir;
        bool whole;
        ~Complete()
        {
            if (whole)
                mark_complete(dir);
        }
    } complete { dir, !taken.gap };

    auto summary = co_await summarize(app, state, std::move(taken.entries), std::move(saved->transcript), taken.span);
    if (!summary) {
        summary_error(app, *state, dir, summary.error().message);
        co_return;
    }
    if (auto w = write_atomic(dir / "summary.md", summary->markdown); !w) {
        summary_error(app, *state, dir, w.error().message);
        co_return;
    }
    if (auto w = write_atomic(dir / "summary.json", util::dump_pretty(summary->record)); !w) {
        summary_error(app, *state, dir, w.error().message);
        co_return;
    }

    auto const& r = summary->record;
    auto field = [](json const& o, char const* key) { return o.is_object() && o.contains(key) ? o.at(key) : json(nullptr); };
    state->journal->event("summary.done",
        json { { "costUsd", field(r, "costUsd") }, { "dir", dir_text(dir) }, { "model", field(r, "model") },
            { "tarvik", field(field(r, "tarvik"), "available") } },
        true);
    app.emit("session_summary", json { { "dir", dir_text(dir) }, { "ok", true } });
}

Result<std::optional<fs::path>> save_on_exit(shell::Shell& app, state::AppState& state)
{
    // The sentence in progress is on the card already; the process ends before the speech worker
    // could hand it on.
    session::keep_pending(state);
    if (!state.session.get())
        return std::optional<fs::path>();
    // No debrief follows a stop by signal: the transcripts are all the folder will hold.
    Taken taken = take_session(state);
    auto saved = save_transcripts(app, state, taken);
    if (!saved)
        return saved.error();
    if (!taken.gap)
        mark_complete(saved->dir);
    return std::optional<fs::path>(saved->dir);
}

namespace {

state::EntryKind entry_kind(journal::SessionEntry::Kind kind)
{
    switch (kind) {
    case journal::SessionEntry::Kind::Question:
        return state::EntryKind::Question;
    case journal::SessionEntry::Kind::Answer:
        return state::EntryKind::Answer;
    case journal::SessionEntry::Kind::Gap:
        return state::EntryKind::Gap;
    case journal::SessionEntry::Kind::AudioGap:
        return state::EntryKind::AudioGap;
    default:
        return state::EntryKind::Line;
    }
}

enum class Transcript { Absent, This, Other };

// What a folder of ours holds as transcript.md: nothing yet, this very text, or another.
std::optional<Transcript> transcript_in(fs::path const& data_dir, fs::path const& dir, std::string const& transcript)
{
    std::error_code ec;
    if (dir.parent_path() != data_dir / "sessions" || fs::is_symlink(dir, ec) || !fs::is_directory(dir, ec))
        return std::nullopt;
    fs::path const file = dir / "transcript.md";
    auto kind = fs::symlink_status(file, ec).type();
    if (kind == fs::file_type::not_found)
        return Transcript::Absent;
    // Only a plain file can hold this text; a longer one is another's and need not be read whole.
    if (kind != fs::file_type::regular) {
        util::say("[sessions] " + util::path_text(file) + (kind == fs::file_type::symlink ? " is a link" : " is not a regular file")
            + "; the folder is not reused\n");
        return Transcript::Other;
    }
    auto held = util::read_small_file(file, transcript.size());
    return held && *held && **held == transcript ? Transcript::This : Transcript::Other;
}

// The folder this session is to be saved in again rather than in a new one: the one its finish made but
// could not fill, or one an earlier start saved it in before a kill kept that start from journaling so.
// The transcript is made from the journal's records alone, so the same text is the same session.
std::optional<fs::path> own_folder(fs::path const& data_dir, std::string const& named, std::uint64_t end, std::string const& transcript)
{
    if (!named.empty()) {
        auto held = transcript_in(data_dir, named, transcript);
        if (held && *held != Transcript::Other)
            return fs::path(named);
    }
    // The names create_folder gives a session that ended then, in the order it tries them.
    fs::path base = data_dir / "sessions" / std::to_string(end);
    std::error_code ec;
    for (unsigned n = 1; n < 1000; ++n) {
        fs::path dir = util::nth_name(base, n);
        if (!fs::exists(fs::symlink_status(dir, ec)))
            break;
        if (transcript_in(data_dir, dir, transcript) == Transcript::This)
            return dir;
    }
    return std::nullopt;
}

}

Result<fs::path> save_interrupted(fs::path const& data_dir, journal::Interrupted const& session)
{
    std::vector<state::SessionEntry> entries;
    Span span { session.started, session.ended, 0 };
    for (auto const& e : session.entries) {
        entries.push_back(state::SessionEntry { e.text, e.at, entry_kind(e.kind), state::Canned::No, e.cut ? state::Cut::Yes : state::Cut::No,
            e.until, e.lost });
        span.questions += e.kind == journal::SessionEntry::Kind::Question ? 1 : 0;
    }
    std::string const transcript = transcript_md(entries, span);
    fs::path dir;
    if (auto own = own_folder(data_dir, session.dir, span.end, transcript)) {
        dir = *own;
        // It stays marked until the sweep has named it.
        if (auto marked = util::write_file_replacing(dir / k_incomplete_marker, ""); !marked)
            return marked.error();
    } else {
        auto made = create_folder(data_dir, span.end);
        if (!made)
            return made.error();
        dir = *made;
    }
    if (auto w = write_atomic(dir / "transcript.md", transcript); !w)
        return util::error("transcript: " + w.error().message);
    if (auto w = write_atomic(dir / "questions.md", questions_md(entries, span)); !w)
        return util::error("questions: " + w.error().message);
    // What the card is to say of it, kept with the folder until the card has said it.
    if (auto marked = util::write_file_replacing(dir / k_untold_marker, util::dump(restored_of(dir, session).counts())); !marked)
        return marked.error();
    // The folder's own name lasts once the folder that holds it is flushed.
    if (!util::sync_folder_of(dir))
        return util::error("cannot flush " + dir_text(dir.parent_path()) + ": " + errno_text(errno));
    return Result<fs::path>(boost::system::in_place_value, dir);
}

journal::Restored restored_of(fs::path const& dir, journal::Interrupted const& session)
{
    journal::Restored r;
    r.dir = dir_text(dir);
    r.unsaved = session.unsaved;
    for (auto const& e : session.entries) {
        r.lines += e.kind == journal::SessionEntry::Kind::Line ? 1 : 0;
        r.questions += e.kind == journal::SessionEntry::Kind::Question ? 1 : 0;
        r.answers += e.kind == journal::SessionEntry::Kind::Answer ? 1 : 0;
        r.lost += e.lost.total();
    }
    return r;
}

namespace {

// Calls fn(folder, mark text) for each real folder under sessions/ that holds the named mark; links are
// passed over so that a mark cannot be read, or later acted on, outside the sessions folder. A mark that
// is no small plain file of its own (a link, a FIFO that would stall the start) is passed over too, and
// said.
template<typename Fn>
void for_each_marked(fs::path const& data_dir, char const* mark, Fn fn)
{
    std::error_code ec;
    for (fs::directory_iterator it(data_dir / "sessions", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code kind_ec;
        if (!it->is_directory(kind_ec) || it->is_symlink(kind_ec))
            continue;
        auto text = util::read_small_file(it->path() / mark);
        if (!text)
            util::say("[sessions] " + text.error().message + "; the mark is ignored\n");
        else if (*text)
            fn(it->path(), **text);
    }
}

}

std::vector<journal::Restored> list_untold(fs::path const& data_dir)
{
    std::vector<journal::Restored> out;
    for_each_marked(data_dir, k_untold_marker, [&](fs::path const& dir, std::string const& text) {
        // A damaged mark still says that the card owes a word about the folder; only its counts are lost.
        json note = json::parse(text, nullptr, false);
        auto count = [&](char const* key) {
            return note.is_object() && note.contains(key) && note[key].is_number_unsigned() ? note[key].get<std::uint64_t>() : 0;
        };
        journal::Restored r;
        r.dir = dir_text(dir);
        r.lines = count("lines");
        r.questions = count("questions");
        r.answers = count("answers");
        r.lost = count("lost");
        r.unsaved = note.is_object() && note.value("unsaved", false);
        out.push_back(std::move(r));
    });
    std::sort(out.begin(), out.end(), [](auto const& a, auto const& b) { return a.dir < b.dir; });
    return out;
}

Result<> remove_untold_marks(state::AppState& state, json const& dirs)
{
    // As with a settings patch, null is nothing.
    if (dirs.is_null())
        return {};
    if (!dirs.is_array())
        return util::error("dirs: expected a list of session folders");
    for (auto const& d : dirs) {
        if (!d.is_string())
            return util::error("dirs: expected a list of session folders");
        std::string const& text = d.get_ref<std::string const&>();
        // Only a mark the card was told of is ours to take away: a path that merely names the sessions
        // folder as its parent may be "..", or a link to a folder elsewhere.
        if (!state.untold_at_start.with([&](auto const& listed) { return listed.contains(text); }))
            continue;
        fs::path const dir = text;
        std::error_code ec;
        if (fs::remove(dir / k_untold_marker, ec))
            state.journal->event("session_recovered_shown", json { { "dir", dir_text(dir) } }, true);
    }
    return {};
}

std::optional<fs::path> kept_elsewhere(journal::Interrupted const& session)
{
    std::string const title = "# Interview session — " + utc_stamp(session.started);
    for (auto const& place : elsewhere_folders()) {
        std::error_code ec;
        for (fs::directory_iterator it(place.folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            fs::path const& file = it->path();
            if (!file.filename().native().starts_with("lumenfold-session-") || file.extension() != ".md")
                continue;
            // Only a file of ours: the temporary folder is everybody's.
            struct stat st {};
            if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
                continue;
            std::ifstream in(file);
            std::string first;
            if (std::getline(in, first) && first == title)
                return file;
        }
    }
    return std::nullopt;
}

void recover_at_start(fs::path const& data_dir, journal::Journal& journal, journal::Recovery& recovery)
{
    std::vector<journal::Interrupted> unsaved;
    for (auto& session : recovery.sessions) {
        // Its stop kept the whole transcript elsewhere when neither the folder nor the journal had room:
        // what the journal holds may be only its beginning, which is not to pass for the session.
        if (auto file = kept_elsewhere(session)) {
            std::string const told = "The interview session of " + utc_stamp(session.started) + " is saved in " + dir_text(*file)
                + ": its stop found no room in the data folder.";
            journal.event("session_elsewhere", json { { "at", session.started }, { "file", dir_text(*file) } }, true);
            util::say("[sessions] the interrupted session of " + utc_stamp(session.started) + " was saved whole by its stop in " + dir_text(*file)
                + "; the journal holds only part of it, so no folder is made from it\n");
            recovery.notices.push_back(told);
            continue;
        }
        auto saved = save_interrupted(data_dir, session);
        if (!saved) {
            journal.log_error("session", "interrupted session: " + saved.error().message);
            util::say("[sessions] an interrupted session of " + utc_stamp(session.started) + " could not be saved (" + saved.error().message
                + "); the journal's copy " + util::path_text(journal::recovery_copy_path(journal.path())) + " keeps it for the next start\n");
            unsaved.push_back(std::move(session));
            continue;
        }
        // Once this record is read back, the kept copy's records of the session are in their folder.
        json record = restored_of(*saved, session).counts();
        record["at"] = session.started;
        record["dir"] = dir_text(*saved);
        record["entries"] = session.entries.size();
        journal.event("session_recovered", std::move(record), true);
        util::say("[sessions] the interrupted session of " + utc_stamp(session.started) + " is saved in " + dir_text(*saved) + "\n");
    }
    recovery.sessions = std::move(unsaved);

    // Sessions a kill cut short are named once: the mark goes once the record is on disk. One flush for
    // all of them, however many there are.
    auto incomplete = sweep(data_dir);
    for (std::size_t i = 0; i < incomplete.size(); ++i)
        journal.event("session_incomplete", json { { "dir", dir_text(incomplete[i]) } }, i + 1 == incomplete.size());
    if (journal.enabled()) {
        for (auto const& dir : incomplete)
            mark_complete(dir);
    }
    // Every session saved for the user, now or by an earlier start, until the card has said so.
    recovery.restored = list_untold(data_dir);
    // Without lines to replay and with every session in its folder, the kept copy holds nothing more
    // once the records that say so are on the device: dropped before, a power loss could leave neither.
    if (!recovery.replays() && !recovery.copy_needed())
        journal::drop_recovery_copy(journal);
}

journal::HeldSessions held_sessions(fs::path const& data_dir)
{
    journal::HeldSessions held;
    for_each_marked(data_dir, k_session_marker, [&](fs::path const&, std::string const& text) {
        json mark = json::parse(text, nullptr, false);
        if (mark.is_object() && mark.contains("started") && mark["started"].is_number_unsigned())
            held.insert(mark["started"].get<std::uint64_t>());
    });
    return held;
}

void mark_complete(fs::path const& dir)
{
    std::error_code ec;
    fs::remove(dir / k_incomplete_marker, ec);
}

std::vector<fs::path> sweep(fs::path const& data_dir)
{
    std::vector<fs::path> incomplete;
    std::error_code ec;
    fs::directory_iterator it(data_dir / "sessions", ec);
    if (ec)
        return incomplete;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        std::error_code kind_ec;
        if (!it->is_directory(kind_ec) || it->is_symlink(kind_ec))
            continue;
        fs::path const dir = it->path();
        bool marked = false;
        bool kept = false;
        bool transcript = false;
        std::vector<fs::path> strays;
        std::error_code inner_ec;
        for (fs::directory_iterator f(dir, inner_ec); !inner_ec && f != fs::directory_iterator(); f.increment(inner_ec)) {
            std::string name = f->path().filename().native();
            if (name == k_incomplete_marker)
                marked = true;
            else if (name == k_untold_marker || name == k_session_marker)
                continue;
            else if (f->path().extension() == ".tmp")
                strays.push_back(f->path());
            else
                kept = true;
            transcript = transcript || name == "transcript.md";
        }
        for (auto const& stray : strays) {
            // A file a kill left half written goes once the folder's transcript holds the words; without
            // the transcript it may hold the only copy of them, and stays with its folder.
            std::error_code size_ec;
            if (transcript || fs::file_size(stray, size_ec) == 0)
                fs::remove(stray, inner_ec);
            else
                kept = true;
        }
        if (!kept) {
            // Killed before its transcript was written: it holds nothing but its marks.
            fs::remove_all(dir, inner_ec);
            continue;
        }
        if (marked)
            incomplete.push_back(dir);
    }
    std::sort(incomplete.begin(), incomplete.end());
    return incomplete;
}

void summary_error(shell::Shell& app, state::AppState& state, fs::path const& dir, std::string const& message)
{
    state.journal->log_error("summary", message);
    state.journal->event("summary.error", json { { "error", message } }, true);
    app.emit("session_summary", json { { "dir", dir_text(dir) }, { "error", message }, { "ok", false } });
}

}
