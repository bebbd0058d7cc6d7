// The orderly stops: SIGTERM and SIGINT through the signal task, the self-check thread, and the report
// both leave behind.
#include "core_app_fixture.hpp"
#include "test_support/threads.hpp"

#include <gmock/gmock.h>

#include <csignal>

using namespace core_test;
using ::testing::ElementsAre;

namespace {

// Fixture whose report() reads selfcheck.json from the test folder and parses it without
// exceptions, so a missing or malformed file gives a discarded value; the tests check is_object()
// before reading any field.
class Stop : public CoreApp {
protected:
    json report() { return json::parse(test_support::read_text(dir / "selfcheck.json"), nullptr, false); }
};

// Collects keys in the object's own iteration order, so the ElementsAre lists below (written
// alphabetically) check both which keys exist and their order.
std::vector<std::string> keys_of(json const& o)
{
    std::vector<std::string> out;
    for (auto it = o.begin(); it != o.end(); ++it)
        out.push_back(it.key());
    return out;
}

}

// Each pass uses its own shell and background but shares the fixture's state, so every field the
// report reads is reset at the top of the loop.
TEST_F(Stop, EachSignalWritesTheReportMarksTheJournalAndExitsWithZero)
{
    for (int sig : { SIGTERM, SIGINT }) {
        SCOPED_TRACE(sig);
        shell::HeadlessShell other;
        app::Background background;
        // Without this reset, the first pass's quitting=true would let the second pass's check
        // succeed even if its signal did nothing.
        state->quitting = false;
        state->listening = true;
        state->transcript.set({ { "hello there", true, 1 } });
        state->journal = journal::Journal::open(dir / "session.jsonl");
        state->journal->event("question", json { { "text", "q one" } });
        state->journal->event("question", json { { "text", "q two" } });
        // The quotes inside this text make the journal line contain "kind":"question" as a
        // substring; questionEvents must still be 2, so counting cannot rely on substring matches.
        state->journal->event("transcript_final", json { { "text", R"(she said "kind":"question")" } });
        // The answer overlay built here is the one window behind windowCount == 1.
        other.set_setup([&](shell::Shell& s) {
            (void)overlays::build_answer(s);
            background.start_signal_task(s, state);
        });
        other.start();

        // raise delivers the signal to this process; the signal task started in the shell's setup
        // must turn it into an orderly exit with code 0.
        ASSERT_EQ(std::raise(sig), 0);
        ASSERT_EQ(other.wait_exit(10s), 0);
        EXPECT_TRUE(state->quitting.load());
        auto r = report();
        ASSERT_TRUE(r.is_object());
        EXPECT_THAT(keys_of(r),
            ElementsAre("axTrusted", "health", "journalEnabled", "journalPath", "lastSession", "metrics", "ok", "overlay", "questionEvents",
                "recoveredSessions", "shutdown", "status", "transcript", "windowCount", "wisp"));
        EXPECT_EQ(r["ok"], true);
        EXPECT_EQ(r["shutdown"], true);
        EXPECT_EQ(r["questionEvents"], 2);
        EXPECT_EQ(r["transcript"], json::array({ "hello there" }));
        // No last_session_dir is set in this test, so the report carries null for it.
        EXPECT_EQ(r["lastSession"], nullptr);
        EXPECT_EQ(r["windowCount"], 1);
        EXPECT_EQ(r["wisp"], (json { { "suggestion", "" }, { "visible", false } }));
        EXPECT_EQ(r["status"]["listening"], true);
        EXPECT_EQ(r["journalPath"], (dir / "session.jsonl").string());
        // Pretty, two-space indented, no final line feed.
        std::string text = test_support::read_text(dir / "selfcheck.json");
        // rfind(..., 0) == 0 is a starts-with check: the file opens with the first sorted key at
        // two-space indentation.
        EXPECT_EQ(text.rfind("{\n  \"axTrusted\": false,", 0), 0u);
        EXPECT_NE(text.back(), '\n');
        EXPECT_FALSE(fs::exists(dir / "selfcheck.json.tmp"));

        // The shutdown record must be the journal's final entry, tagged with the signal reason.
        auto last = journal().back();
        EXPECT_EQ(last["kind"], "shutdown");
        EXPECT_EQ(last["reason"], "signal");
        background.stop();
        other.stop();
    }
}

TEST_F(Stop, AHangUpIgnoredAtStartStaysIgnoredAndTheOtherSignalsStillStop)
{
    // `nohup` starts the program with SIGHUP ignored: it means to outlive its terminal.
    struct Case {
        char const* name;
        sighandler_t at_start;
        bool taken;
    };
    // taken says whether the signal task should install its own handler for SIGHUP; an ignored
    // disposition inherited at start must be left as it is.
    for (auto c : { Case { "default", SIG_DFL, true }, Case { "ignored", SIG_IGN, false } }) {
        SCOPED_TRACE(c.name);
        // Keeps the previous disposition so the restore at the end of each pass leaves the process
        // as it found it.
        auto before = std::signal(SIGHUP, c.at_start);
        shell::HeadlessShell other;
        app::Background background;
        state->quitting = false;
        state->journal = journal::Journal::open(dir / "session.jsonl");
        other.set_setup([&](shell::Shell& s) { background.start_signal_task(s, state); });
        other.start();

        struct sigaction now {};
        ASSERT_EQ(::sigaction(SIGHUP, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler == SIG_IGN, !c.taken);
        // A taken SIGHUP must have a real handler, neither the default nor ignore.
        EXPECT_EQ(now.sa_handler != SIG_IGN && now.sa_handler != SIG_DFL, c.taken);
        // SIGTERM must stop the program whichever way SIGHUP was set up.
        ASSERT_EQ(std::raise(SIGTERM), 0);
        ASSERT_EQ(other.wait_exit(10s), 0);
        EXPECT_EQ(journal().back()["reason"], "signal");
        background.stop();
        other.stop();
        std::signal(SIGHUP, before);
    }
}

TEST_F(Stop, TheSelfCheckWaitsItsDelayThenReportsTheLongForm)
{
    // 100 ms delay; the elapsed-time check below expects the exit no sooner than that.
    test_support::ScopedEnv delay("LUMENFOLD_SELFCHECK_DELAY_MS", "100");
    state->wisp.with([](wisp::WispState& w) {
        w.suggestion = "return x;";
        w.typed = "ret";
        w.gen = 7;
        w.hint = "press Tab";
    });
    state->last_session_dir.set(dir / "sessions" / "1");
    // The true argument goes with the long form checked here: caret details,
    // hotkeyConflictDetected and the full wisp state, with no shutdown or questionEvents keys.
    app.set_setup([this](shell::Shell& s) { background.start_selfcheck(s, state, true); });
    auto begun = std::chrono::steady_clock::now();
    start();
    ASSERT_EQ(app.wait_exit(10s), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 100ms);

    auto r = report();
    ASSERT_TRUE(r.is_object());
    EXPECT_FALSE(r.contains("shutdown"));
    EXPECT_FALSE(r.contains("questionEvents"));
    EXPECT_EQ(r["hotkeyConflictDetected"], true);
    EXPECT_EQ(r["wisp"], (json { { "gen", 7 }, { "hint", "press Tab" }, { "suggestion", "return x;" }, { "typed", "ret" }, { "visible", false } }));
    EXPECT_EQ(r["caret"]["ok"], false);
    EXPECT_TRUE(r["caret"]["reason"].is_string());
    EXPECT_THAT(keys_of(r["caret"]),
        ElementsAre("app", "bundleId", "caretLoc", "debugAttrs", "focusedAppError", "focusedAppPid", "fontSize", "frontmostBundle", "height",
            "language", "ok", "reason", "role", "textLen", "x", "y"));
    // The report is built after the session is finished, so it names the folder that finish wrote.
    ASSERT_TRUE(r["lastSession"].is_string());
    // The preset folder sessions/1 must not be what the report names; it must name a new folder
    // beside it that contains transcript.md.
    EXPECT_NE(r["lastSession"], (dir / "sessions" / "1").string());
    EXPECT_EQ(fs::path(r["lastSession"].get<std::string>()).parent_path(), dir / "sessions");
    EXPECT_TRUE(fs::exists(fs::path(r["lastSession"].get<std::string>()) / "transcript.md"));
    // The transcript is empty because nothing was put into it in this test.
    EXPECT_EQ(r["transcript"], json::array());
    EXPECT_EQ(journal().back()["reason"], "selfcheck");
    EXPECT_TRUE(state->quitting.load());
}

TEST_F(Stop, AReportThatCannotBeWrittenStillEndsInOrder)
{
    // A data directory under a regular file: neither the session folder nor the report can be made.
    test_support::write_text(dir / "file", "");
    // Creating anything under dir/file fails because file is a regular file.
    state->config.data_dir = dir / "file" / "folder";
    test_support::ScopedEnv delay("LUMENFOLD_SELFCHECK_DELAY_MS", "0");
    app.set_setup([this](shell::Shell& s) { background.start_selfcheck(s, state, false); });
    start();
    ASSERT_EQ(app.wait_exit(10s), 0);
    // Even though neither the session folder nor the report could be written, the shutdown is
    // still journalled with the selfcheck reason.
    EXPECT_FALSE(fs::exists(dir / "file" / "folder"));
    EXPECT_EQ(journal().back()["reason"], "selfcheck");
}

TEST_F(Stop, TheBackgroundEndsASelfCheckStillInItsDelay)
{
    // A one-hour delay keeps the thread asleep, so stop() has to cut the wait short rather than
    // let it run out.
    test_support::ScopedEnv delay("LUMENFOLD_SELFCHECK_DELAY_MS", "3600000");
    app.set_setup([this](shell::Shell& s) { background.start_selfcheck(s, state, false); });
    start();
    // Waits until the selfcheck thread has actually been created before stopping it.
    ASSERT_TRUE(test_support::eventually([] { return test_support::threads_named("selfcheck") == 1; }, 20s));
    background.stop();
    // Joined; the system lets go of a joined thread's entry a moment after.
    EXPECT_TRUE(test_support::eventually([] { return test_support::threads_named("selfcheck") == 0; }, 20s));
    EXPECT_FALSE(fs::exists(dir / "selfcheck.json"));
    // An interrupted self-check writes no report and does not set quitting.
    EXPECT_FALSE(state->quitting.load());
}

TEST(StopParsing, SelfCheckDelay)
{
    struct Case {
        std::optional<std::string> text;
        long expected;
    };
    // Only digits with at most one leading '+' are accepted; unset, empty, negative, padded,
    // suffixed, a bare '+' and values too large to fit all give the 2500 ms default. "0" is kept
    // as zero.
    std::vector<Case> cases {
        { std::nullopt, 2500 },
        { "", 2500 },
        { "abc", 2500 },
        { "-5", 2500 },
        { "+200", 200 },
        { "100", 100 },
        { "0", 0 },
        { " 100", 2500 },
        { "10ms", 2500 },
        { "+", 2500 },
        { "99999999999999999999999", 2500 },
    };
    // value_or gives unset cases a readable label in the failure message.
    for (auto const& c : cases)
        EXPECT_EQ(stop::selfcheck_delay(c.text).count(), c.expected) << c.text.value_or("<unset>");
}

TEST(StopParsing, QuestionLinesCountOnlyTheExactKind)
{
    std::string text = R"({"kind":"question","text":"a","ts":1})" "\n"
                       R"({"kind":"transcript_final","text":"he said \"kind\":\"question\"","ts":2})" "\n"
                       R"({"kind":"question","text":"b","ts":3})" "\r\n"
                       R"({"kind":"questions","ts":4})" "\n"
                       R"({"kind":"question","text":"c","ts":5})";
    // Counts a, b and c: b ends in CRLF and c has no final newline, while "questions" and the
    // quoted kind inside the transcript text are not counted.
    EXPECT_EQ(stop::count_question_lines(text), 3u);
    EXPECT_EQ(stop::count_question_lines(""), 0u);
}
