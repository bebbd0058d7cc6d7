/*
 * These tests cover reading a journal back and writing one. read_back_text turns JSON-lines text
 * into heard lines, the open question and answer, sessions still to save, the last record's kind
 * and whether the run ended unclean. Journal writes sorted, stamped records, batches its flushes
 * on its own thread and seals the file with one shutdown mark. It holds records a full disk
 * refuses, writes them in order once there is room, and records any loss. Further tests cover the
 * recovery copy taken at start, and the panic record and hook that log uncaught faults.
 */
#include "core/journal.hpp"

#include "core_test_support.hpp"
#include "test_support/eventually.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <csignal>
#include <sys/resource.h>
#include <unistd.h>


using journal::json;
using namespace std::chrono_literals;
using test_support::read_lines;
using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

namespace {

// One compact record line with its newline, in the form the journal writes.
std::string rec(json j) { return j.dump() + "\n"; }

std::string final_line(std::string const& text) { return rec({ { "kind", "transcript_final" }, { "text", text } }); }

}

TEST(JournalReadBack, Table)
{
    struct Case {
        char const* name;
        std::string text;
        std::vector<std::string> lines;
        std::optional<std::string> question;
        std::optional<std::string> answer;
        std::string last_kind;
        bool unclean;
    };
    // A shutdown record as the last line is what makes a run read back as clean.
    std::string shutdown = rec({ { "kind", "shutdown" }, { "reason", "signal" } });
    // The cases show these rules. A last record with no text kind leaves last_kind empty and is
    // not unclean. A half-written or non-UTF-8 line is skipped, and CR endings and blank lines are
    // ignored. A repeated line keeps its first place. A newer question drops the earlier answer.
    // In the cut-letter case, final_line("Привет") begins with 35 bytes before the text; "П" takes
    // two more and the first byte of "р" makes 38.
    Case const cases[] = {
        { "empty", "", {}, {}, {}, "", false },
        { "clean end", final_line("a") + shutdown, { "a" }, {}, {}, "shutdown", false },
        { "unclean end", final_line("a") + final_line("b"), { "a", "b" }, {}, {}, "transcript_final", true },
        { "last line without kind", final_line("a") + rec({ { "x", 1 } }), { "a" }, {}, {}, "", false },
        { "kind not text", final_line("a") + rec({ { "kind", 5 } }), { "a" }, {}, {}, "", false },
        { "line cut by a crash", final_line("a") + "{\"kind\":\"transcript_final\",\"te", { "a" }, {}, {}, "transcript_final", true },
        { "CRLF and blank lines", "\r\n" + final_line("a").substr(0, final_line("a").size() - 1) + "\r\n\n", { "a" }, {}, {}, "transcript_final", true },
        { "repeats removed, first kept", final_line("a") + final_line("b") + final_line("a"), { "a", "b" }, {}, {}, "transcript_final", true },
        { "question then answer", rec({ { "kind", "question" }, { "text", "q1" } }) + rec({ { "kind", "answer_done" }, { "text", "a1" } }), {}, "q1", "a1",
            "answer_done", true },
        { "a newer question drops the answer",
            rec({ { "kind", "question" }, { "text", "q1" } }) + rec({ { "kind", "answer_done" }, { "text", "a1" } }) + rec({ { "kind", "question" }, { "text", "q2" } }),
            {}, "q2", {}, "question", true },
        { "answer without question", rec({ { "kind", "answer_done" }, { "text", "a" } }), {}, {}, "a", "answer_done", true },
        { "a line that is not UTF-8 is skipped", final_line("a") + "{\"kind\":\"transcript_final\",\"text\":\"\xff\"}\n" + final_line("c"), { "a", "c" },
            {}, {}, "transcript_final", true },
        // "Привет" cut after the first byte of its "р": a full disk took the rest of the record.
        { "a record cut inside a letter, then whole ones", final_line("a") + final_line("Привет").substr(0, 38) + "\n" + final_line("c") + final_line("d"),
            { "a", "c", "d" }, {}, {}, "transcript_final", true },
        { "non-text transcript is skipped", rec({ { "kind", "transcript_final" }, { "text", 3 } }), {}, {}, {}, "transcript_final", true },
    };
    // Every case checks all five results, tagged with its name.
    for (auto const& c : cases) {
        auto r = journal::read_back_text(c.text);
        EXPECT_EQ(r.lines, c.lines) << c.name;
        EXPECT_EQ(r.question, c.question) << c.name;
        EXPECT_EQ(r.answer, c.answer) << c.name;
        EXPECT_EQ(r.last_kind, c.last_kind) << c.name;
        EXPECT_EQ(r.unclean, c.unclean) << c.name;
    }
}

namespace {

std::string at_rec(char const* kind, std::uint64_t ts, json fields = json::object())
{
    // Setting kind and ts after the caller's fields means they override any of the same name.
    fields["kind"] = kind;
    fields["ts"] = ts;
    return rec(fields);
}
// A heard line at time ts.
std::string said(std::string const& text, std::uint64_t ts) { return at_rec("transcript_final", ts, { { "text", text } }); }

using Kind = journal::SessionEntry::Kind;
using Entries = std::vector<std::tuple<Kind, std::string, std::uint64_t>>;

// Entries are flattened to tuples so that whole sessions compare with one EXPECT_EQ.
Entries entries_of(journal::Interrupted const& s)
{
    Entries out;
    for (auto const& e : s.entries)
        out.emplace_back(e.kind, e.text, e.at);
    return out;
}

}

TEST(JournalReadBack, SessionsNoFolderHoldsAreKeptAndSavedOnesAreNotReplayed)
{
    // "session_start" opens a run. "session.start", with a dot, opens a recorded session inside
    // it.
    std::string const run = at_rec("session_start", 1);
    // A session that started at 10 and whose finish named a folder at 13. It counts as saved.
    std::string const first = at_rec("session.start", 10, { { "at", 10 } }) + said("a", 11) + said("b", 12)
        + at_rec("session.finish", 13, { { "dir", "/d/sessions/13" } });
    // A session at 20 that was never finished. It has two answer_done records for one question,
    // the second marked deep.
    std::string const killed = at_rec("session.start", 20, { { "at", 20 } }) + said("c", 21) + at_rec("question", 22, { { "text", "q?" } })
        + at_rec("answer_done", 23, { { "text", "ans" }, { "deep", false } }) + at_rec("answer_done", 24, { { "text", "deeper" }, { "deep", true } })
        + said("d", 25);
    // Only the later answer (at 24) remains: a newer answer_done replaces the earlier one rather
    // than adding an entry.
    Entries const killed_entries { { Kind::Line, "c", 21 }, { Kind::Question, "q?", 22 }, { Kind::Answer, "deeper", 24 }, { Kind::Line, "d", 25 } };
    struct Case {
        char const* name;
        std::string text;
        std::vector<std::string> lines;
        std::vector<bool> in_session;
        std::optional<std::string> question;
        bool unclean;
        // The sessions to save: their start and entries, and the folder named for them.
        std::vector<std::pair<std::uint64_t, Entries>> sessions;
        std::string dir;
        // The sessions folders hold, by their start.
        journal::HeldSessions held {};
    };
    // A saved session's lines are not replayed, and lines outside any session have in_session
    // false. session.unsaved keeps the session to save and names its folder. A shutdown with a
    // session open is clean but still returns the session. session_recovered naming start 20 means
    // that session was saved later. A start followed only by an error holds nothing. A folder held
    // for start 20 removes that session and its lines, while one for 10 changes nothing.
    Case const cases[] = {
        { "killed mid-session with a question and answers", run + killed, { "c", "d" }, { true, true }, "q?", true, { { 20, killed_entries } }, "" },
        { "killed after a session was saved: its lines are not replayed", run + first + killed, { "c", "d" }, { true, true }, "q?", true,
            { { 20, killed_entries } }, "" },
        { "killed after a saved session, heard more outside one", run + first + said("x", 30) + said("a", 31), { "x", "a" }, { false, false }, {},
            true, {}, "" },
        { "a finish on a full disk, then an orderly stop",
            run + at_rec("session.start", 10, { { "at", 10 } }) + said("a", 11)
                + at_rec("session.unsaved", 14, { { "dir", "/d/sessions/14" }, { "error", "No space left on device" } }) + said("later", 15)
                + at_rec("shutdown", 16, { { "reason", "signal" } }),
            { "a", "later" }, { true, false }, {}, false, { { 10, { { Kind::Line, "a", 11 } } } }, "/d/sessions/14" },
        { "the run ended with its session open", run + at_rec("session.start", 10, { { "at", 10 } }) + said("a", 11) + at_rec("shutdown", 12), { "a" },
            { true }, {}, false, { { 10, { { Kind::Line, "a", 11 } } } }, "" },
        { "a later start saved it", run + killed + at_rec("recovered_unclean", 40) + at_rec("session_start", 41)
                + at_rec("session_recovered", 42, { { "at", 20 }, { "dir", "/d/sessions/25" } }) + at_rec("transcript_final", 43, { { "text", "x" }, { "restored", true } }),
            { "x" }, { false }, {}, true, {}, "" },
        { "a start whose capture failed heard nothing", run + at_rec("session.start", 10, { { "at", 10 } }) + at_rec("error", 11, { { "scope", "session" } }),
            {}, {}, {}, true, {}, "" },
        // Its stop saved the folder whole, but the journal took neither "session.finish" nor "shutdown".
        { "a folder holds it although the journal never said so", run + killed, {}, {}, {}, true, {}, "", { 20 } },
        { "a folder holds another session", run + killed, { "c", "d" }, { true, true }, "q?", true, { { 20, killed_entries } }, "", { 10 } },
    };
    // A session's end is the time of its last entry, and dir is the folder its unsaved record
    // named.
    for (auto const& c : cases) {
        auto r = journal::read_back_text(c.text, c.held);
        EXPECT_EQ(r.lines, c.lines) << c.name;
        EXPECT_EQ(r.in_session, c.in_session) << c.name;
        EXPECT_EQ(r.question, c.question) << c.name;
        EXPECT_EQ(r.unclean, c.unclean) << c.name;
        ASSERT_EQ(r.sessions.size(), c.sessions.size()) << c.name;
        for (std::size_t i = 0; i < c.sessions.size(); ++i) {
            EXPECT_EQ(r.sessions[i].started, c.sessions[i].first) << c.name;
            EXPECT_EQ(entries_of(r.sessions[i]), c.sessions[i].second) << c.name;
            EXPECT_EQ(r.sessions[i].ended, std::get<2>(c.sessions[i].second.back())) << c.name;
            EXPECT_EQ(r.sessions[i].dir, c.dir) << c.name;
        }
    }
}

TEST(JournalReadBack, TheAnswerStreamingWhenTheRunEndedIsKeptAsFarAsTheCardShowedIt)
{
    using Cut = std::tuple<Kind, std::string, std::uint64_t, bool>;
    std::string const run = at_rec("session_start", 1);
    // answer_shown records the answer as the card showed it, growing with each copy. The last
    // copy, at 24, is the one kept.
    std::string const asked = at_rec("session.start", 20, { { "at", 20 } }) + said("c", 21) + at_rec("question", 22, { { "text", "q?" } })
        + at_rec("answer_shown", 23, { { "id", 1 }, { "text", "I led" } }) + at_rec("answer_shown", 24, { { "id", 1 }, { "text", "I led the move" } });
    // As the records are written now: each names its question's id, which counts from 1 in every run.
    std::string const asked_by_id = at_rec("session.start", 20, { { "at", 20 } }) + said("c", 21)
        + at_rec("question", 22, { { "id", 1 }, { "text", "q?" } }) + at_rec("answer_shown", 23, { { "id", 1 }, { "text", "I led" } });
    // A second question, id 2, at time 25.
    std::string const next_asked = at_rec("question", 25, { { "id", 2 }, { "text", "q2?" } });
    Cut const line { Kind::Line, "c", 21, false };
    Cut const question { Kind::Question, "q?", 22, false };
    // cut marks an answer that was still streaming when the run ended.
    Cut const shown { Kind::Answer, "I led the move", 24, true };
    Cut const next_question { Kind::Question, "q2?", 25, false };
    struct Case {
        char const* name;
        std::string text;
        std::vector<Cut> entries;
        std::optional<std::string> answer;
        // Most cases keep "q?" as the open question.
        std::string question { "q?" };
    };
    // A line heard while the answer streamed goes before the cut answer, which keeps its time 24.
    // answer_done replaces the cut copy with a whole one. A newer question, or an "llm" error,
    // drops the answer, but an error of another scope does not. With ids, a late copy or error
    // counts only for its own question, and a later run's id 1 belongs to that run.
    Case const cases[] = {
        { "killed while it streamed", run + asked, { line, question, shown }, "I led the move" },
        { "killed after a line heard while it streamed", run + asked + said("d", 25), { line, question, { Kind::Line, "d", 25, false }, shown },
            "I led the move" },
        { "the run after it began", run + asked + at_rec("recovered_unclean", 30) + at_rec("session_start", 31), { line, question, shown }, "I led the move" },
        { "its whole answer came", run + asked + at_rec("answer_done", 25, { { "text", "I led the move of billing." } }),
            { line, question, { Kind::Answer, "I led the move of billing.", 25, false } }, "I led the move of billing." },
        { "a newer question took the card", run + asked + at_rec("question", 25, { { "text", "q2?" } }), { line, question, { Kind::Question, "q2?", 25, false } },
            std::nullopt, "q2?" },
        { "it failed and the canned answer took its place", run + asked + at_rec("error", 25, { { "scope", "llm" }, { "message", "down" } }),
            { line, question }, std::nullopt },
        { "an error elsewhere leaves it", run + asked + at_rec("error", 25, { { "scope", "stt" }, { "message", "dropped" } }), { line, question, shown },
            "I led the move" },
        { "the older answer's last copy came after the next question", run + asked_by_id + next_asked
                + at_rec("answer_shown", 26, { { "id", 1 }, { "text", "I led the move" } }),
            { line, question, next_question }, std::nullopt, "q2?" },
        { "the older answer failed after the next one was shown", run + asked_by_id + next_asked
                + at_rec("answer_shown", 26, { { "id", 2 }, { "text", "We sharded" } }) + at_rec("error", 27, { { "scope", "llm" }, { "message", "down" }, { "id", 1 } }),
            { line, question, next_question, { Kind::Answer, "We sharded", 26, true } }, "We sharded", "q2?" },
        { "its own failure drops it", run + asked_by_id + next_asked + at_rec("answer_shown", 26, { { "id", 2 }, { "text", "We sharded" } })
                + at_rec("error", 27, { { "scope", "llm" }, { "message", "down" }, { "id", 2 } }),
            { line, question, next_question }, std::nullopt, "q2?" },
        { "the next run's records name its own questions", run + asked_by_id + at_rec("recovered_unclean", 30) + at_rec("session_start", 31)
                + at_rec("answer_shown", 32, { { "id", 1 }, { "text", "another run's answer" } }),
            { line, question, { Kind::Answer, "I led", 23, true } }, "I led" },
    };
    // Each case has exactly one session, and its entries are compared with their cut flags.
    for (auto const& c : cases) {
        auto r = journal::read_back_text(c.text);
        EXPECT_EQ(r.question, c.question) << c.name;
        EXPECT_EQ(r.answer, c.answer) << c.name;
        ASSERT_EQ(r.sessions.size(), 1u) << c.name;
        std::vector<Cut> got;
        for (auto const& e : r.sessions[0].entries)
            got.emplace_back(e.kind, e.text, e.at, e.cut);
        EXPECT_EQ(got, c.entries) << c.name;
    }
}

TEST(JournalReadBack, KeepsTheFirst400LinesNotTheLast)
{
    std::string text;
    for (int i = 0; i < 500; ++i)
        text += final_line("line " + std::to_string(i));
    auto r = journal::read_back_text(text);
    ASSERT_EQ(r.lines.size(), 400u);
    EXPECT_EQ(r.lines.front(), "line 0");
    EXPECT_EQ(r.lines.back(), "line 399");
}

TEST(JournalReadBack, MissingFileIsEmptyAndClean)
{
    TempDir dir;
    // A journal file that does not exist reads as empty and clean.
    auto r = journal::read_back(dir / "session.jsonl");
    EXPECT_TRUE(r.lines.empty());
    EXPECT_FALSE(r.unclean);
}

TEST(JournalFile, RecordsAreCompactSortedAndStamped)
{
    TempDir dir;
    auto j = journal::Journal::open(dir / "session.jsonl");
    ASSERT_TRUE(j->enabled());
    // The kind argument overrides a "kind" field in the data, keys come out sorted, and ts is
    // added.
    j->event("zeta", json { { "b", 1 }, { "a", "x" }, { "kind", "ignored" } });
    // raw_event writes the object as given, with its own ts.
    j->raw_event(json { { "kind", "raw" }, { "ts", 7 } });
    // log_error cuts the 450-character message to 400.
    j->log_error("stt", std::string(450, 'e'));
    j->event("bad", json { { "text", std::string("\xff\xfe") } });
    auto lines = read_lines(dir / "session.jsonl");
    ASSERT_EQ(lines.size(), 4u);
    // This is a prefix test, since the stamped ts changes from run to run.
    EXPECT_EQ(lines[0].rfind("{\"a\":\"x\",\"b\":1,\"kind\":\"zeta\",\"ts\":", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "{\"kind\":\"raw\",\"ts\":7}");
    EXPECT_EQ(json::parse(lines[2])["message"].get<std::string>().size(), 400u);
    EXPECT_EQ(json::parse(lines[2])["scope"], "stt");
    // The bytes that are not UTF-8 are replaced, so the line still parses as an object.
    EXPECT_TRUE(json::parse(lines[3], nullptr, false).is_object()); // invalid UTF-8 replaced, not dropped
}

TEST(JournalFile, FlushesEveryFifthLineAndAtOnceWhenForced)
{
    TempDir dir;
    auto j = journal::Journal::open(dir / "session.jsonl");
    // The flushes run on the journal's thread; each count is read once the flushes asked for are done.
    auto syncs = [&] {
        EXPECT_TRUE(j->wait_synced(10s));
        return j->syncs();
    };
    // Unforced records ask for a flush on every fifth one, so four give none and the fifth gives
    // one.
    for (int i = 0; i < 4; ++i)
        j->event("n", json::object());
    EXPECT_EQ(syncs(), 0u);
    j->event("n", json::object());
    EXPECT_EQ(syncs(), 1u);
    for (int i = 0; i < 5; ++i)
        j->event("n", json::object());
    EXPECT_EQ(syncs(), 2u); // ten unforced records, two flushes

    for (int i = 0; i < 3; ++i)
        j->event("n", json::object());
    // A forced record after three unforced ones flushes at once. The counter then restarts, so
    // four more give nothing and the fifth gives the fourth flush.
    j->event("f", json::object(), true);
    EXPECT_EQ(syncs(), 3u);
    for (int i = 0; i < 4; ++i)
        j->event("n", json::object());
    EXPECT_EQ(syncs(), 3u); // the forced record restarted the count
    j->event("n", json::object());
    EXPECT_EQ(syncs(), 4u);
}

TEST(JournalFile, AForcedRecordIsWrittenAtOnceWhileItsFlushRunsOnTheJournalsThread)
{
    TempDir dir;
    // A device that takes its time: each flush waits until the test lets it go.
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::atomic<int> flushing { 0 };
    // The second argument replaces the flush call. This one counts each call and blocks until
    // release, to stand for a slow device.
    auto j = journal::Journal::open(dir / "session.jsonl", [&, gate](int fd) {
        flushing.fetch_add(1);
        gate.wait();
        return util::fsync_retrying(fd);
    });
    // The caller (the answer, the speech worker) is back before the flush is done, and the record is
    // already in the file for any reader.
    auto wrote = std::async(std::launch::async, [&] {
        j->event("question", json { { "text", "What is a mutex?" } }, true);
        for (int i = 0; i < 5; ++i)
            j->event("transcript_final", json { { "text", "line" } });
    });
    // If event waited for the flush, the future would not be ready, because release only happens
    // after this wait.
    bool returned = wrote.wait_for(10s) == std::future_status::ready;
    EXPECT_NE(read_text(dir / "session.jsonl").find("What is a mutex?"), std::string::npos);
    // The only flush is still blocked, so none has been counted.
    EXPECT_EQ(j->syncs(), 0u);
    release.set_value();
    ASSERT_TRUE(returned) << "a record waited for the disk";
    ASSERT_TRUE(j->wait_synced(10s));
    EXPECT_GE(j->syncs(), 1u);
    // Flushes asked for while one runs are merged into at most one more call.
    EXPECT_LE(flushing.load(), 2) << "flushes asked for while one runs are done by one more";
    // The closing mark alone is flushed before its call returns.
    auto before = j->syncs();
    // mark_clean does its own flush before returning, which adds exactly one to the count.
    j->mark_clean("signal");
    EXPECT_EQ(j->syncs(), before + 1);
}

TEST(JournalFile, MarkCleanOnceWithTheFirstReason)
{
    TempDir dir;
    auto j = journal::Journal::open(dir / "session.jsonl");
    // Only the first mark is written, with reason "signal". The later call adds nothing, and
    // destroying the journal after the mark writes no "drop".
    j->mark_clean("signal");
    j->mark_clean("selfcheck");
    j.reset(); // destroyed after the mark: no "drop"
    auto lines = read_lines(dir / "session.jsonl");
    ASSERT_EQ(lines.size(), 1u);
    auto r = json::parse(lines[0]);
    EXPECT_EQ(r["kind"], "shutdown");
    EXPECT_EQ(r["reason"], "signal");
}

TEST(JournalFile, DestroyedUnmarkedWritesDropButNotWhileUnwinding)
{
    TempDir dir;
    // A journal destroyed without a mark writes a shutdown record with reason "drop".
    journal::Journal::open(dir / "a.jsonl").reset();
    EXPECT_EQ(json::parse(read_lines(dir / "a.jsonl").at(0))["reason"], "drop");

    try {
        auto j = journal::Journal::open(dir / "b.jsonl");
        j->event("work", json::object());
        // When the journal is destroyed during unwinding it writes no mark. Only "work" remains,
        // so the run reads back unclean.
        throw std::runtime_error("crash");
    } catch (std::runtime_error const&) {
    }
    auto lines = read_lines(dir / "b.jsonl");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(journal::read_back(dir / "b.jsonl").unclean);
}

TEST(JournalFile, UnwritableJournalIsDisabledAndMarkCleanWritesNothing)
{
    TempDir dir;
    write_text(dir / "blocker", "not a folder");
    // The parent path is a file, so opening fails and the journal is disabled.
    auto j = journal::Journal::open(dir / "blocker" / "session.jsonl");
    EXPECT_FALSE(j->enabled());
    j->event("x", json::object(), true);
    // The mark sets clean() but writes and flushes nothing, and the blocking file is left
    // untouched.
    j->mark_clean("signal");
    EXPECT_TRUE(j->clean());
    EXPECT_EQ(j->syncs(), 0u);
    EXPECT_EQ(read_text(dir / "blocker"), "not a folder");
}

TEST(JournalFile, DisabledJournalLeavesTheFileAsStartLeftIt)
{
    TempDir dir;
    write_text(dir / "session.jsonl", final_line("kept"));
    // A disabled journal neither truncates nor appends, so the earlier run's line stays for
    // read-back.
    auto j = journal::Journal::disabled(dir / "session.jsonl");
    j->event("x", json::object(), true);
    j->mark_clean("signal");
    j.reset();
    EXPECT_EQ(read_text(dir / "session.jsonl"), final_line("kept"));
}

TEST(JournalStart, UncleanLinesSurviveAStartThatDiesBeforeItsReplay)
{
    TempDir dir;
    auto path = dir / "session.jsonl";
    write_text(path, final_line("one") + final_line("two") + rec({ { "kind", "question" }, { "text", "q" } }));

    // First start: reads back and keeps a copy; it truncates, writes its first records and dies there.
    auto r1 = journal::read_back_for_start(path);
    // The trailing question is not a heard line; it comes back as r2.question.
    EXPECT_EQ(r1.lines, (std::vector<std::string> { "one", "two" }));
    EXPECT_TRUE(std::filesystem::exists(journal::recovery_copy_path(path)));
    write_text(path, rec({ { "kind", "recovered_unclean" }, { "recovered_lines", 2 } }) + rec({ { "kind", "session_start" } }));

    // Second start: the lines and the question are still there.
    auto r2 = journal::read_back_for_start(path);
    EXPECT_EQ(r2.lines, (std::vector<std::string> { "one", "two" }));
    EXPECT_EQ(r2.question, "q");
    EXPECT_TRUE(r2.unclean);
    EXPECT_EQ(r2.last_kind, "session_start");

    // Third start: it fails before its replay (no display) but ends in order; its clean mark does not
    // make the kept lines clean.
    write_text(path, rec({ { "kind", "recovered_unclean" } }) + rec({ { "kind", "session_start" } }) + rec({ { "kind", "shutdown" }, { "reason", "fatal" } }));
    // The third start ended with a shutdown record, yet the copy still exists, so the kept lines
    // stay unclean.
    auto r3 = journal::read_back_for_start(path);
    EXPECT_TRUE(r3.unclean);
    EXPECT_EQ(r3.lines, (std::vector<std::string> { "one", "two" }));
    EXPECT_TRUE(std::filesystem::exists(journal::recovery_copy_path(path)));

    // A run that replayed (and so dropped the copy) and ended in order: the next start is clean.
    write_text(path, rec({ { "kind", "session_start" } }) + final_line("one") + final_line("two") + rec({ { "kind", "shutdown" } }));
    // With the copy gone, cleanliness comes from the current file alone, and its shutdown makes it
    // clean.
    std::filesystem::remove(journal::recovery_copy_path(path));
    auto r4 = journal::read_back_for_start(path);
    EXPECT_FALSE(r4.unclean);
    EXPECT_FALSE(std::filesystem::exists(journal::recovery_copy_path(path)));
}

TEST(JournalStart, RecordsThatCannotBeMovedAsideAreContinuedNotTruncated)
{
    TempDir dir;
    auto path = dir / "session.jsonl";
    // Cut by a kill in the middle of its last line.
    write_text(path, rec({ { "kind", "session.start" }, { "at", 5 } }) + final_line("only here") + "{\"kind\":\"tran");
    // Nothing can take the copy's name.
    std::filesystem::create_directories(journal::recovery_copy_path(path) / "in the way");

    auto r = journal::read_back_for_start(path);
    // journal_kept reports that the old records were left in place, and passing it to open appends
    // instead of truncating.
    ASSERT_TRUE(r.journal_kept);
    auto j = journal::Journal::open(path, nullptr, r.journal_kept);
    j->event("session_start", json::object(), true);
    auto again = journal::read_back(path);
    // The old line and its session survive. The record appended after the cut tail reads back as
    // the last kind.
    EXPECT_EQ(again.lines, std::vector<std::string> { "only here" });
    EXPECT_EQ(again.sessions.size(), 1u);
    EXPECT_EQ(again.last_kind, "session_start");
}

TEST(PanicLog, RecordFields)
{
    // A standard exception has location "unknown" and its message is cut from 600 to 500
    // characters.
    json r = journal::panic_record(std::make_exception_ptr(std::runtime_error(std::string(600, 'x'))));
    EXPECT_EQ(r["kind"], "panic");
    EXPECT_EQ(r["location"], "unknown");
    EXPECT_EQ(r["message"].get<std::string>().size(), 500u);

    // A thrown value that is not an exception gets the message "panic".
    EXPECT_EQ(journal::panic_record(std::make_exception_ptr(42))["message"], "panic");

    std::exception_ptr located;
    int line = 0;
    try {
        // The expected line number is the util::panic call just below.
        line = __LINE__ + 1;
        util::panic("boom");
    } catch (...) {
        located = std::current_exception();
    }
    r = journal::panic_record(located);
    EXPECT_EQ(r["message"], "boom");
    std::string location = r["location"];
    EXPECT_NE(location.find("journal_test.cpp:" + std::to_string(line)), std::string::npos) << location;

    // value() on an error Result throws with the error text and a location in this file.
    util::Result<int> failed = util::error("no value");
    try {
        (void)failed.value();
    } catch (...) {
        located = std::current_exception();
    }
    r = journal::panic_record(located);
    EXPECT_EQ(r["message"], "no value");
    EXPECT_NE(r["location"].get<std::string>().find("journal_test.cpp:"), std::string::npos);
}

TEST(PanicHookDeathTest, AnUncaughtFaultOnAnyThreadIsRecordedAndEndsWith101)
{
    // The threadsafe style runs this test again from the start in the child process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The dying child runs this test again from the top; it finds the parent's folder in the environment.
    std::optional<TempDir> dir;
    // Only the parent creates the folder; the child inherits the variable and writes into the
    // parent's folder.
    if (!std::getenv("LF_PANIC_TEST_DIR")) {
        dir.emplace();
        ::setenv("LF_PANIC_TEST_DIR", dir->path().c_str(), 1);
    }
    // After the child exits, the parent reads the child's panic log here.
    std::filesystem::path log = std::filesystem::path(std::getenv("LF_PANIC_TEST_DIR")) / "panics.jsonl";
    EXPECT_EXIT(
        {
            journal::set_panic_log_path(log);
            journal::install_panic_hook();
            std::thread([] { util::panic("thread fault"); }).join();
        },
        testing::ExitedWithCode(101), "\\[lumenfold\\] panic at .*journal_test.cpp:[0-9]+: thread fault");
    ::unsetenv("LF_PANIC_TEST_DIR");
    auto lines = read_lines(log);
    ASSERT_EQ(lines.size(), 1u);
    auto r = json::parse(lines[0]);
    EXPECT_EQ(r["message"], "thread fault");
    EXPECT_EQ(r["kind"], "panic");
}

TEST(JournalFile, AFullDiskIsReportedOnceAndRetriedNotSilentlyDisabled)
{
    // Writes to /dev/full fail with no space left; the test is skipped where that device cannot be
    // written.
    if (::access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full here";
    ::testing::internal::CaptureStderr();
    auto j = journal::Journal::open("/dev/full");
    ASSERT_TRUE(j->enabled());
    j->event("question", json { { "text", "q" } }, true);
    j->event("question", json { { "text", "q2" } }, true);
    // Two failed forced records produce one stderr message. The journal stays enabled, marked
    // failing and not writing, and it still holds records of kind question that it has not
    // written.
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(j->enabled());
    EXPECT_TRUE(j->failing());
    EXPECT_FALSE(j->writing());
    EXPECT_EQ(err, "[journal] write failed (No space left on device); records are kept until the disk takes them again\n");
    EXPECT_FALSE(j->holds_every({ "question" }));
    j->leave_unclean();
}

namespace {

// A disk with room for `bytes` bytes of every file, for one scope: a write past it stops there and the
// next fails with EFBIG (rather than raising SIGXFSZ).
class FileSizeLimit {
public:
    // The constructor saves the old limit and SIGXFSZ handler, then ignores that signal so a write
    // past the limit fails instead of ending the process. m_set tells whether the lower limit took
    // effect.
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = m_old;
        limit.rlim_cur = bytes;
        m_set = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    // The destructor restores the limit and the signal handler when the scope ends.
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_handler);
    }
    FileSizeLimit(FileSizeLimit const&) = delete;
    FileSizeLimit& operator=(FileSizeLimit const&) = delete;
    bool set() const { return m_set; }

private:
    struct rlimit m_old {};
    void (*m_handler)(int) { nullptr };
    bool m_set { false };
};

}

TEST(JournalFile, RecordsAFullDiskRefusedAreWrittenWholeInOrderOnceThereIsRoom)
{
    TempDir dir;
    auto path = dir / "session.jsonl";
    // The flush stub always reports success, so only the size limit makes writes fail.
    auto j = journal::Journal::open(path, [](int) { return true; });
    j->event("transcript_final", json { { "text", "первая" } });
    // Room for the next record up to the first byte of its first letter.
    std::string const head = R"({"kind":"transcript_final","text":")";
    // head is 35 bytes. One byte more takes only the first byte of the two-byte "в" that begins
    // "вторая", so the record is cut inside a letter.
    auto const room = std::filesystem::file_size(path) + head.size() + 1;
    ::testing::internal::CaptureStderr();
    {
        FileSizeLimit full(room);
        ASSERT_TRUE(full.set());
        j->event("transcript_final", json { { "text", "вторая" } }); // cut
        j->event("transcript_final", json { { "text", "третья" } }); // refused
        // holds_every is false while any record of the listed kinds waits unwritten, and kinds
        // with nothing waiting do not count.
        EXPECT_FALSE(j->holds_every({ "transcript_final" }));
        EXPECT_TRUE(j->holds_every({ "question" })) << "only records of those kinds count";
    }
    std::string const cut = read_text(path);
    EXPECT_EQ(cut.size(), room);
    EXPECT_FALSE(util::is_utf8(cut)) << "the cut falls inside a letter";
    // Room again: the cut record goes on where it stopped, the refused one follows, then the new ones.
    j->event("transcript_final", json { { "text", "четвёртая" } });
    j->event("transcript_final", json { { "text", "пятая" } });
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, ::testing::HasSubstr("[journal] writing again"));
    EXPECT_TRUE(j->holds_every({ "transcript_final" }));
    EXPECT_EQ(journal::read_back(path).lines, (std::vector<std::string> { "первая", "вторая", "третья", "четвёртая", "пятая" }));
    EXPECT_EQ(read_lines(path).size(), 5u) << "every record whole, on a line of its own, once";
    j->leave_unclean();
}

TEST(JournalFile, ARefusedRecordReachesTheFileOnceThereIsRoomWithoutAnotherRecord)
{
    TempDir dir;
    auto path = dir / "session.jsonl";
    auto j = journal::Journal::open(path, [](int) { return true; });
    j->event("transcript_final", json { { "text", "one" } });
    ::testing::internal::CaptureStderr();
    {
        // The limit equals the current size, so the forced record is refused whole.
        FileSizeLimit full(std::filesystem::file_size(path));
        ASSERT_TRUE(full.set());
        j->event("transcript_final", json { { "text", "two" } }, true);
    }
    // Nothing more is journaled: a crash now must still find the record in the file.
    bool written = test_support::eventually([&] { return journal::read_back(path).lines.size() == 2; }, 10s);
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(written);
    EXPECT_EQ(journal::read_back(path).lines, (std::vector<std::string> { "one", "two" }));
    EXPECT_TRUE(j->holds_every({ "transcript_final" }));
    j->leave_unclean();
}

namespace {

// What a journal holds, one word a record: the text of a line (its first four characters for the long
// ones), the kind of any other record.
std::vector<std::string> outline(std::filesystem::path const& path)
{
    // Helper: one word per journal line — the first four characters of a heard line, a record's
    // kind, or "not a record".
    std::vector<std::string> out;
    for (auto const& line : read_lines(path)) {
        json r = json::parse(line, nullptr, false);
        if (!r.is_object())
            out.push_back("not a record");
        else if (r.value("kind", "") == "transcript_final")
            out.push_back(r.value("text", "").substr(0, 4));
        else
            out.push_back(r.value("kind", ""));
    }
    return out;
}

}

TEST(JournalFile, OnceARecordIsLostForWantOfRoomNothingLaterIsKeptUntilTheLossIsRecorded)
{
    TempDir dir;
    auto path = dir / "session.jsonl";
    auto j = journal::Journal::open(path, [](int) { return true; });
    // Long enough that the limit below leaves room for what stderr hears (its capture is a file too).
    j->event("transcript_final", json { { "text", "one." + std::string(4096, '.') } });
    // Eight records of 1.1 MiB wait for room: the eighth passes the 8 MiB the journal keeps waiting.
    std::string const big(1100 * 1024, 'x');
    ::testing::internal::CaptureStderr();
    std::uint64_t after_the_loss = 0;
    {
        // The limit equals the file's size, so every record below waits or is lost.
        FileSizeLimit full(std::filesystem::file_size(path));
        ASSERT_TRUE(full.set());
        for (int i = 1; i <= 8; ++i)
            j->event("transcript_final", json { { "text", "big" + std::to_string(i) + big } });
        // Smaller, it would fit; it comes after a lost record.
        j->event("question", json { { "text", "after" } });
        EXPECT_FALSE(j->holds_every({ "question" }));
        EXPECT_FALSE(j->flush()) << "records wait";
        // This marks a time after every lost record, so holds_every can ask only about records
        // after it.
        after_the_loss = util::now_ms() + 1;
    }
    // Room again: the waiting records, then the loss, then what comes next.
    j->event("transcript_final", json { { "text", "later" } });
    std::string const err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(outline(path), (std::vector<std::string> { "one.", "big1", "big2", "big3", "big4", "big5", "big6", "big7", journal::k_lost_kind, "late" }));
    auto lost = json::parse(read_lines(path).at(8));
    // The loss record counts its records, lists their kinds sorted, counts each kind and spans
    // their times.
    EXPECT_EQ(lost["records"], 2);
    EXPECT_EQ(lost["kinds"], json::array({ "question", "transcript_final" }));
    EXPECT_EQ(lost["counts"], (json { { "question", 1 }, { "transcript_final", 1 } }));
    EXPECT_LE(lost["from"].get<std::uint64_t>(), lost["to"].get<std::uint64_t>());
    EXPECT_THAT(err,
        ::testing::HasSubstr("[journal] more than 8 MiB of records wait for room on the disk: this \"transcript_final\" record and every later one "
                             "are lost until the disk has taken the waiting ones; the journal then records the loss\n"));
    EXPECT_THAT(err, ::testing::HasSubstr("[journal] 2 records (question, transcript_final) could not be kept while the disk was full; the journal now records the loss\n"));
    EXPECT_EQ(err.find("later ones are lost"), std::string::npos) << err;
    // The loss stays with the records it took, not with those journaled after it.
    EXPECT_FALSE(j->holds_every({ "transcript_final" }));
    EXPECT_TRUE(j->holds_every({ "session.start", "transcript_final", "question" }, after_the_loss));
    EXPECT_TRUE(j->flush());
    j->leave_unclean();
}

TEST(JournalFile, ARecordWaitingWhileTheFileCannotBeReopenedIsRetriedAndFlushSaysItWaits)
{
    TempDir dir;
    auto path = dir / "session.jsonl";
    std::atomic<bool> device { false };
    // Flushes fail until device is set, which stands for a device that comes back.
    auto j = journal::Journal::open(path, [&](int) { return device.load(); });
    ::testing::internal::CaptureStderr();
    // The record is written; its flush fails, so the journal takes its file for failing.
    j->event("transcript_final", json { { "text", "one" } }, true);
    ASSERT_TRUE(test_support::eventually([&] { return j->failing(); }, 10s));
    // The file is away for a moment: the next record finds no file to reopen.
    std::filesystem::rename(path, dir / "aside.jsonl");
    j->event("transcript_final", json { { "text", "two" } });
    device = true;
    // flush reports false while that record waits, even though flushing would now succeed.
    EXPECT_FALSE(j->flush()) << "a record waits";
    std::filesystem::rename(dir / "aside.jsonl", path);
    // With no other record, the journal's own retries write it.
    bool written = test_support::eventually([&] { return journal::read_back(path).lines.size() == 2; }, 10s);
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(written);
    EXPECT_EQ(journal::read_back(path).lines, (std::vector<std::string> { "one", "two" }));
    EXPECT_TRUE(j->flush());
    j->leave_unclean();
}
