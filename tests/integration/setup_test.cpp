// The setup hook against the headless shell: its windows, the order of its first events and records,
// the replay of an unclean previous run, diagnostics on and off, and its stderr lines.
#include "core_app_fixture.hpp"
#include "base/version.hpp"
#include "sessions/sessions.hpp"

#include <gmock/gmock.h>

using namespace core_test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Builds a Recovery marked unclean whose last record kind is "transcript_final", with question and
// answer absent unless given. Tests that need a clean run or another last kind override those
// fields afterwards, as the clean case in ReplayCasesThatSendLessOrNothing does.
journal::Recovery unclean(std::vector<std::string> lines, std::optional<std::string> question = {}, std::optional<std::string> answer = {})
{
    journal::Recovery r;
    r.lines = std::move(lines);
    r.question = std::move(question);
    r.answer = std::move(answer);
    r.last_kind = "transcript_final";
    r.unclean = true;
    return r;
}

class Setup : public CoreApp { };

}

TEST_F(Setup, BuildsTheCardShownAndTheWispHiddenAndSendsTheFirstStateInOrder)
{
    ::testing::internal::CaptureStderr();
    // Stderr is captured only around start_with_setup, so every later check on err sees just the
    // lines the hook printed.
    start_with_setup();
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(setup_result && *setup_result);

    auto answer = app.record("answer");
    auto wisp = app.record("wisp");
    ASSERT_TRUE(answer && wisp);
    EXPECT_TRUE(answer->visible);
    EXPECT_FALSE(answer->focused);
    EXPECT_FALSE(wisp->visible);
    EXPECT_EQ(fakes.activation->activation_policy(), platform::ActivationPolicy::Accessory);
    EXPECT_TRUE(fakes.activation->app_menu_removed());

    // Every later test in this file expects its events to start with this same three-event prefix.
    EXPECT_THAT(event_names(), ElementsAre("status", "metrics", "health"));
    EXPECT_EQ(app.events()[0].payload["audio"], "idle");
    EXPECT_TRUE(app.events()[2].payload["workers"].is_array());

    // Without diagnostics nothing is recorded; the summary line is the last line printed.
    EXPECT_FALSE(fs::exists(dir / "diag.jsonl"));
    // The line from setup::ax_missing_line may appear anywhere in the captured text, but the
    // summary line must be its final bytes.
    EXPECT_THAT(err, HasSubstr(setup::ax_missing_line()));
    std::string summary = "[lumenfold] models live=fast-model deep=deep-model wisp=wisp-model stt=nova-3 lang=en "
                          "keys(openrouter=false deepgram=false) first_launch=false context="
        + (dir / "context.md").string() + "\n";
    // Guards the substr below: if err were shorter than summary, the unsigned subtraction would
    // wrap around and substr would throw out_of_range instead of failing the check.
    ASSERT_GE(err.size(), summary.size());
    EXPECT_EQ(err.substr(err.size() - summary.size()), summary);
    // No recovery is passed to start_with_setup, so no session is counted as recovered.
    EXPECT_EQ(state->recovered_sessions.load(), 0u);
}

TEST_F(Setup, AFailedWindowEndsTheHookWithItsError)
{
    // Each label gets its own shell, Overlays and Background, so a failure left by the first
    // iteration cannot reach the second.
    for (std::string label : { "answer", "wisp" }) {
        SCOPED_TRACE(label);
        shell::HeadlessShell other;
        // A fresh Overlays is needed on every pass because the previous pass stopped its own at
        // the end.
        state->overlays = std::make_shared<overlays::Overlays>();
        app::Background background;
        other.fail_next_build(label, "no display for " + label);
        util::Result<> result;
        // The hook writes into result by reference, and the check right after start() relies on
        // start having run the hook by the time it returns.
        other.set_setup([&](shell::Shell& s) { result = setup::run(s, state, {}, background); });
        other.start();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, "no display for " + label);
        // A failed window build ends the hook before any of the status, metrics or health events
        // are sent.
        EXPECT_TRUE(other.events().empty());
        // Teardown order: the overlays stop first, then the pointer monitor is removed from this
        // shell, then the shell itself stops.
        state->overlays->stop();
        overlays::remove_pointer_monitor(other, *state);
        other.stop();
    }
}

TEST_F(Setup, ReplaysAnUncleanRunWithItsLinesQuestionAndAnswer)
{
    // Taken before the start, so the check on the replayed line's ts shows it is stamped during
    // the replay and not before it.
    std::uint64_t before = util::now_ms();
    start_with_setup(unclean({ "first line", "  second line  " }, "What is a mutex?", "A lock."));
    ASSERT_TRUE(setup_result && *setup_result);

    // The hook runs before any page has loaded: the replay waits until the card listens for it.
    EXPECT_THAT(event_names(), ElementsAre("status", "metrics", "health"));
    // Subscribing the card to "recovered" is what releases the waiting replay, which is why the
    // four replay events only appear after this call.
    ASSERT_TRUE(app.subscribe("answer", "recovered"));
    EXPECT_THAT(event_names(), ElementsAre("status", "metrics", "health", "transcript", "transcript", "question", "recovered"));
    auto events = app.events();
    EXPECT_EQ(events[3].payload["text"], "first line");
    // The replay keeps the surrounding spaces of a line as they were.
    EXPECT_EQ(events[4].payload["text"], "  second line  ");
    EXPECT_EQ(events[4].payload["final"], true);
    EXPECT_GE(events[4].payload["ts"].get<std::uint64_t>(), before);
    // A question of the past with its answer: the card shows both and waits for nothing.
    EXPECT_EQ(events[5].payload, (json { { "answer", "A lock." }, { "recovered", true }, { "text", "What is a mutex?" } }));
    // "lines" counts the replayed lines (2 here), and "sessions" stays empty because no saved
    // session folder is involved.
    EXPECT_EQ(events[6].payload, (json { { "lines", 2 }, { "question", "What is a mutex?" }, { "sessions", json::array() }, { "unclean", true } }));

    EXPECT_EQ(state->recovered_sessions.load(), 1u);
    auto transcript = state->transcript.get();
    ASSERT_EQ(transcript.size(), 2u);
    EXPECT_EQ(transcript[1].text, "  second line  ");
    EXPECT_TRUE(transcript[1].final);

    // Each replayed line is written to the journal again as a transcript_final record carrying
    // "restored": true.
    auto restored = journal_of("transcript_final");
    ASSERT_EQ(restored.size(), 2u);
    EXPECT_EQ(restored[0]["text"], "first line");
    EXPECT_EQ(restored[0]["restored"], true);
    auto log = health_log();
    ASSERT_FALSE(log.empty());
    EXPECT_THAT(log.back(), HasSubstr(R"( info session_recovered {"lines":2})"));
}

TEST_F(Setup, LinesStartUpSavedInAFolderAreShownNotJournaledAgainAndNoticesFollowTheReplay)
{
    auto recovery = unclean({ "saved line", "loose line" }, "q?");
    // in_session runs parallel to lines: "saved line" is marked as already saved in a session
    // folder, "loose line" is not. Both are shown, but only the loose one is journaled again, and
    // "lines" still counts both.
    recovery.in_session = { true, false };
    // Each notice follows the "recovered" event as an "answer" event in the error phase, carrying
    // the notice's text.
    recovery.notices = { "Your settings were reset." };
    start_with_setup(recovery);
    ASSERT_TRUE(setup_result && *setup_result);
    ASSERT_TRUE(app.subscribe("answer", "recovered"));
    EXPECT_THAT(event_names(), ElementsAre("status", "metrics", "health", "transcript", "transcript", "question", "recovered", "answer"));
    EXPECT_EQ(app.events().back().payload, (json { { "error", "Your settings were reset." }, { "phase", "error" } }));
    EXPECT_EQ(app.events()[6].payload["lines"], 2);
    auto restored = journal_of("transcript_final");
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(restored[0]["text"], "loose line");
}

TEST_F(Setup, ReplayCasesThatSendLessOrNothing)
{
    struct Case {
        char const* name;
        journal::Recovery recovery;
        std::vector<std::string> events_after_first_three;
        std::uint64_t recovered;
    };
    // Built through unclean and then flipped, so the clean case differs from a replaying one only
    // in its unclean flag and last kind, and it sends nothing.
    journal::Recovery clean = unclean({ "a line" }, "q?", "a.");
    clean.unclean = false;
    clean.last_kind = "shutdown";
    std::vector<Case> cases {
        { "unclean without lines", unclean({}, "q?", "a."), {}, 0 },
        { "clean with lines", clean, {}, 0 },
        { "question without answer", unclean({ "a line" }, "q?"), { "transcript", "question", "recovered" }, 1 },
        { "answer without question", unclean({ "a line" }, std::nullopt, "a."), { "transcript", "recovered" }, 1 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh state per case, with a disabled journal, so one case's recovered count and
        // re-journaled lines cannot reach the next.
        auto fresh = std::make_shared<state::AppState>();
        fresh->journal = journal::Journal::disabled(dir / "unused.jsonl");
        fresh->health = std::make_shared<health::Health>(dir / "replay.log");
        shell::HeadlessShell other;
        other.start();
        // replay is called directly rather than through the setup hook, so no status, metrics or
        // health events come first, and names holds every event the shell received.
        setup::replay(other, *fresh, c.recovery);
        EXPECT_EQ(fresh->recovered_sessions.load(), c.recovered);
        // The replay sends nothing until the card subscribes, in every case.
        EXPECT_TRUE(other.events().empty());
        ASSERT_TRUE(other.subscribe("answer", "recovered"));
        std::vector<std::string> names;
        for (auto const& e : other.events())
            names.push_back(e.event);
        EXPECT_EQ(names, c.events_after_first_three);
        // When anything was sent, the last event is "recovered", and its question is the
        // recovery's question or null; for "answer without question" it is null and no question
        // event is sent.
        if (!names.empty()) {
            EXPECT_EQ(other.events().back().payload["question"], c.recovery.question ? json(*c.recovery.question) : json(nullptr));
        }
        // A replayed question is one of the past, even without an answer.
        for (auto const& e : other.events()) {
            if (e.event == "question") {
                EXPECT_EQ(e.payload, (json { { "recovered", true }, { "text", *c.recovery.question } }));
            }
        }
        other.stop();
    }
}

TEST_F(Setup, TheReplayDropsTheKeptCopyOfTheOldJournalOnceTheReplayedLinesAreOnTheDevice)
{
    fs::path journal_path = dir / "old" / "session.jsonl";
    // read_back_for_start leaves a kept copy of the old journal at this derived path, and the
    // first assertion below depends on that.
    fs::path copy = journal::recovery_copy_path(journal_path);
    test_support::write_text(journal_path, R"({"kind":"transcript_final","text":"kept","ts":1})" "\n");
    auto recovery = journal::read_back_for_start(journal_path);
    ASSERT_TRUE(fs::exists(copy));
    // Each flush notes whether the replayed line was in the file while the copy still held it.
    std::atomic<bool> flushed_before_drop { false };
    // The flush callback fsyncs the descriptor and returns the result. It also sets the flag when
    // that flush succeeded while the copy still existed and the file already held the restored
    // line.
    state->journal = journal::Journal::open(journal_path, [&](int fd) {
        bool done = util::fsync_retrying(fd);
        if (done && fs::exists(copy) && test_support::read_text(journal_path).find(R"("restored":true)") != std::string::npos)
            flushed_before_drop = true;
        return done;
    });
    start_with_setup(recovery);
    ASSERT_TRUE(setup_result && *setup_result);
    // After setup, the kept copy is gone.
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_TRUE(flushed_before_drop.load()) << "the copy went before the journal that replaced it was on the device";
    EXPECT_EQ(journal_of("transcript_final").size(), 0u); // the test's own journal is elsewhere
    // Other start-up records (the permission check's) may land around the replayed line.
    auto lines = test_support::read_lines(journal_path);
    EXPECT_THAT(lines, ::testing::Contains(HasSubstr(R"("restored":true,"text":"kept")")));
}

TEST_F(Setup, ASessionStartUpSavedIsToldOnTheCardEvenWithoutALineAndUntilTheCardHasShownIt)
{
    // A session killed after its questions were typed: start-up saves it, and no line comes back.
    fs::path data = dir / "data";
    state->config.data_dir = data;
    fs::path journal_path = data / "session.jsonl";
    test_support::write_text(journal_path,
        R"({"at":1000,"kind":"session.start","ts":1000})" "\n" R"({"kind":"question","text":"What is a mutex?","ts":2000})" "\n"
        R"({"kind":"answer_done","text":"A lock.","ts":3000})" "\n");
    auto recovery = journal::read_back_for_start(journal_path);
    // The fixture's journal is left unclean before it is replaced by one opened on journal_path
    // with the kept copy from the read-back.
    state->journal->leave_unclean();
    state->journal = journal::Journal::open(journal_path, nullptr, recovery.journal_kept);
    // The question and answer are saved into a session folder under data; the folder checked below
    // is named 3000, the ts of the last record written.
    sessions::recover_at_start(data, *state->journal, recovery);
    // No transcript line exists, so the recovery has nothing to replay, yet the "recovered" event
    // below is still sent with the saved session.
    ASSERT_FALSE(recovery.replays());
    start_with_setup(recovery);
    ASSERT_TRUE(setup_result && *setup_result);

    ASSERT_TRUE(app.subscribe("answer", "recovered"));
    EXPECT_THAT(event_names(), ElementsAre("status", "metrics", "health", "recovered"));
    std::string const folder = (data / "sessions" / "3000").string();
    EXPECT_EQ(app.events().back().payload,
        (json { { "lines", 0 }, { "question", nullptr }, { "unclean", true },
            { "sessions", json::array({ json { { "answers", 1 }, { "dir", folder }, { "lines", 0 }, { "lost", 0 }, { "questions", 1 }, { "unsaved", false } } }) } }));
    EXPECT_EQ(state->recovered_sessions.load(), 1u);

    // Not shown yet: a start now would tell it again. Once the card has shown it, no start does.
    EXPECT_EQ(sessions::list_untold(data).size(), 1u);
    // Telling the app that the card showed the folder marks it as told and journals a
    // session_recovered_shown record.
    auto shown = app.invoke_wait("answer", "recovered_shown", json { { "dirs", json::array({ folder }) } }, 10s);
    ASSERT_TRUE(shown) << shown.error().message;
    EXPECT_TRUE(sessions::list_untold(data).empty());
    auto records = test_support::read_lines(journal_path);
    EXPECT_THAT(records, ::testing::Contains(HasSubstr(R"("kind":"session_recovered_shown")")));
    // A "dirs" that is not a list is refused with this error and marks nothing.
    auto refused = app.invoke_wait("answer", "recovered_shown", json { { "dirs", "not a list" } }, 10s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "dirs: expected a list of session folders");
}

TEST_F(Setup, WithDiagnosticsOnRecordsStartAfterInit)
{
    test_support::ScopedEnv on("LUMENFOLD_DIAG", "1");
    // Diagnostics start before the hook, so the init record is the first line of diag.jsonl and
    // the hook's start record is the second.
    ASSERT_TRUE(state->diag->start(dir.path(), version::k_text));
    start_with_setup();
    ASSERT_TRUE(setup_result && *setup_result);
    state->diag->flush();
    auto lines = test_support::read_lines(dir / "diag.jsonl");
    ASSERT_GE(lines.size(), 2u);
    auto init = json::parse(lines[0]);
    auto start = json::parse(lines[1]);
    EXPECT_EQ(init["kind"], "init");
    EXPECT_EQ(start["kind"], "start");
    EXPECT_EQ(start["version"], version::k_text);
    EXPECT_EQ(start["profile"], "release");
    EXPECT_EQ(start["dataDir"], dir.path().string());
    EXPECT_EQ(start["envSource"], nullptr);
    EXPECT_EQ(start["proxy"], false);
    EXPECT_EQ(start["models"]["stt"], "nova-3");
    EXPECT_EQ(start["sttLang"], "en");
    EXPECT_EQ(start["axTrusted"], false);
    EXPECT_TRUE(start["overlays"]["answer"]["visible"].get<bool>());
    EXPECT_EQ(start["platform"], diag::platform_info());
    EXPECT_EQ(start["status"]["audio"], "idle");
}
