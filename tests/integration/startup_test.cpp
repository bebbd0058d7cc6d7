/*
 * Integration tests that start the application against a throwaway data directory and check what
 * start-up leaves behind: seeded profile and legend files, the session journal, the instance lock,
 * folder rights, cleanup of temporary files and recovery of an unclean previous run. The Startup
 * fixture points every path the start reads at its own temporary tree, so app::prepare and
 * app::seed_legends can be called repeatedly; each Prepared must be dropped before the next
 * prepare, because it holds the lock. Running adds a headless shell, installs the prepared state
 * into it and starts it, then stops the pieces in a fixed order. The app::run tests hand in their
 * own shell factories and driver threads, then check the exit status, stderr, the journal,
 * panics.jsonl and which threads and tasks remain.
 */
#include "app/app.hpp"
#include "base/version.hpp"
#include "core/audio_queue.hpp"
#include "core/health.hpp"
#include "core/profile.hpp"
#include "app/setup.hpp"
#include "legends/legend.hpp"
#include "listening/session.hpp"
#include "core/diag.hpp"
#include "overlays/hover.hpp"
#include "overlays/overlays.hpp"
#include "shortcuts/hotkeys.hpp"
#include "shell/headless/headless_shell.hpp"
#include "wisp/wisp.hpp"

#include "../unit/core_test_support.hpp"
#include "base/runtime_testing.hpp"
#include "relay/fake_relay.hpp"
#include "test_support/eventually.hpp"
#include "test_support/threads.hpp"

#include <gmock/gmock.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <thread>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using test_support::read_lines;
using test_support::read_text;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_text;
using util::json;

namespace {

namespace fs = std::filesystem;

// Parses a JSON-lines file into one value per line, kept in file order, so records[0] is the first
// record the journal holds.
std::vector<json> journal_records(fs::path const& path)
{
    std::vector<json> out;
    for (auto const& line : read_lines(path))
        out.push_back(json::parse(line));
    return out;
}

// Keeps only each record's "kind", with an empty string where a record has none, so a whole
// journal sequence can be compared in one assertion.
std::vector<std::string> kinds(std::vector<json> const& records)
{
    std::vector<std::string> out;
    for (auto const& r : records)
        out.push_back(r.value("kind", ""));
    return out;
}

// One newline-terminated transcript_final record with a fixed ts of 1; several are joined to
// hand-build a previous run's journal.
std::string final_line(std::string const& text) { return json { { "kind", "transcript_final" }, { "text", text }, { "ts", 1 } }.dump() + "\n"; }

// Each test starts the application against its own data directory and home, with no environment file
// and none of the test switches set.
class Startup : public ::testing::Test {
protected:
    // The same folder m_data puts into LUMENFOLD_DATA_DIR, so the tests read exactly where the
    // start writes.
    fs::path data() const { return m_root / "data"; }

    // Declared first: members are built in declaration order, so the ScopedEnv members below can
    // use its path, and they are destroyed in reverse order, restoring the environment before the
    // tree is deleted.
    TempDir m_root;
    ScopedEnv m_data { "LUMENFOLD_DATA_DIR", (m_root / "data").string() };
    ScopedEnv m_home { "HOME", (m_root / "home").string() };
    // This file is created only by the environment-file test; everywhere else the start finds no
    // environment file to read.
    ScopedEnv m_env { "LUMENFOLD_ENV", (m_root / "no.env").string() };
    // std::nullopt unsets the variable for the test's lifetime, so a value set in the caller's
    // shell cannot switch on self-check or diagnostics.
    ScopedEnv m_selfcheck { "LUMENFOLD_SELFCHECK", std::nullopt };
    ScopedEnv m_diag { "LUMENFOLD_DIAG", std::nullopt };
    // A recognisable token, so a test can search a reply for it and prove the reply does not
    // contain it.
    ScopedEnv m_token { "PROXY_TOKEN", "tok-do-not-show" };
};

}

TEST_F(Startup, FreshDataDirectoryIsSeededAndTheJournalStartsWithSessionStart)
{
    // On an empty data directory this is a first launch: every file checked below is created by
    // this one call.
    auto prepared = app::prepare();
    ASSERT_TRUE(prepared);
    EXPECT_TRUE(prepared->state->first_launch);

    EXPECT_EQ(read_text(data() / "context.md"), profile::k_sample);
    // The sample profile is nobody's notes: the first legend keeps its own template.
    EXPECT_EQ(read_text(data() / "legends" / "legend-1" / "lumenfold.md"), legend::k_template);
    EXPECT_EQ(read_text(data() / "legend-active.txt"), "Legend 1");
    // The lock is held by its presence while the Prepared lives, not by any content, so the file
    // stays empty.
    EXPECT_TRUE(fs::exists(data() / "instance.lock"));
    EXPECT_EQ(fs::file_size(data() / "instance.lock"), 0u);

    // A brand-new journal has nothing to recover, so it holds the start marker and nothing else.
    auto records = journal_records(data() / "session.jsonl");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["kind"], "session_start");
    EXPECT_TRUE(records[0]["ts"].is_number_unsigned());
    EXPECT_FALSE(prepared->recovery.unclean);

    auto& state = *prepared->state;
    EXPECT_EQ(state.settings.get(), settings::Settings {});
    // 60000 ms, a minute of audio, with default settings and no environment file.
    EXPECT_EQ(state.audio_queue->capacity_ms(), 60000u);
    EXPECT_EQ(state.config.proxy_token, "tok-do-not-show");
    // env_source stays empty because the fixture's no.env file does not exist.
    EXPECT_FALSE(state.config.env_source);

    // Dropping the Prepared releases the lock; without this, the second prepare would be refused
    // as a second instance.
    prepared.reset();
    auto again = app::prepare();
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->state->first_launch) << "session.jsonl exists after one run";
}

TEST_F(Startup, ThePreparedStateHoldsEveryLinkTheApplicationGivesBeforeAnythingSharesIt)
{
    auto prepared = app::prepare();
    ASSERT_TRUE(prepared);
    // The Prepared is the only owner until app::install hands the state to the shell, so a count
    // above 1 would mean something kept a reference during prepare.
    EXPECT_EQ(prepared->state.use_count(), 1) << "nothing holds the state yet";
    auto const& links = prepared->state->links;
    EXPECT_TRUE(links.code_handoff);
    EXPECT_TRUE(links.notice);
    EXPECT_TRUE(links.screenshot);
    EXPECT_TRUE(links.wisp_trigger);
    EXPECT_TRUE(links.wisp_hide);
    EXPECT_TRUE(links.diag_window);
    EXPECT_TRUE(links.permission_request);
    EXPECT_TRUE(links.restart_capture);
    // The wisp looks the caret up through the accessibility worker unless a test gives another lookup.
    EXPECT_FALSE(links.caret_lookup);
}

TEST_F(Startup, SelfcheckSetToAnythingMeansNoOnboarding)
{
    // Set but empty still counts as set: a fresh data directory then gives first_launch false.
    ScopedEnv selfcheck("LUMENFOLD_SELFCHECK", "");
    auto prepared = app::prepare();
    ASSERT_TRUE(prepared);
    EXPECT_FALSE(prepared->state->first_launch);
}

TEST_F(Startup, ExistingFilesAreNeverOverwritten)
{
    write_text(data() / "context.md", "  my own context  \n");
    write_text(data() / "legend-active.txt", "Old Profile");
    // A hidden folder under legends is not counted as a legend, so legend-1 is still seeded below.
    fs::create_directories(data() / "legends" / ".hidden");
    // Scale 3 lies above the allowed range, and the unknown key must survive because the start
    // never rewrites the file.
    write_text(data() / "settings.json", "{\"scale\": 3, \"unknown\": 1}");

    auto prepared = app::prepare();
    ASSERT_TRUE(prepared);
    EXPECT_FALSE(prepared->state->first_launch);
    EXPECT_EQ(read_text(data() / "context.md"), "  my own context  \n");
    EXPECT_EQ(read_text(data() / "legend-active.txt"), "Old Profile");
    // No visible legend existed, so "Legend 1" is seeded from the trimmed context.
    EXPECT_EQ(read_text(data() / "legends" / "legend-1" / "lumenfold.md"), "my own context");
    // The stored 3 is read as 1.6, the same upper value set_settings clamps 2 to, while the file
    // on disk keeps its original text.
    EXPECT_DOUBLE_EQ(prepared->state->settings.get().scale, 1.6);
    EXPECT_EQ(read_text(data() / "settings.json"), "{\"scale\": 3, \"unknown\": 1}");

    // With a legend present, the seed leaves the legends alone.
    prepared.reset();
    // Once a visible legend exists, seeding skips it even though context.md differs from its
    // content.
    write_text(data() / "legends" / "legend-1" / "lumenfold.md", "edited");
    ASSERT_TRUE(app::prepare());
    EXPECT_EQ(read_text(data() / "legends" / "legend-1" / "lumenfold.md"), "edited");
}

TEST_F(Startup, OurTemporaryFilesGoWhereverWeWriteAndNothingElse)
{
    struct Case {
        char const* path;
        bool removed;
    };
    // removed true marks leftovers of the start's own writes: a .tmp or .new suffix, or an extra
    // suffix after a file the application writes, including the legend staging folder. The false
    // rows are finished files and user files that must survive.
    Case const cases[] = {
        { "settings.json.tmp", true },
        { "context.md.Ab12Cd", true },
        { "legend-active.txt.new", true },
        { "legend-active.txt.new.Xy12Zz", true },
        { "legend-active.txt.Xy12Zz.tmp", true },
        { "legends/legend-1/lumenfold.md.Qw12Er", true },
        { "legends/legend-1/lumenfold.md.Qw12Er.tmp", true },
        { "legends/other/lumenfold.md.new.Qw12Er", true },
        { "reports/lumenfold-20260101-000000.zip.tmp", true },
        { "reports/lumenfold-20260101-000000.zip.Qw12Er.tmp", true },
        { "legends/.legend-1.4242.tmp/lumenfold.md", true },
        { "legends/legend-1/lumenfold.md", false },
        { "legends/other/lumenfold.md", false },
        { "context.md.backup", false },
        { "notes.txt", false },
        { "reports/lumenfold-20260101-000000.zip", false },
    };
    for (auto const& c : cases)
        write_text(data() / c.path, "x");
    ASSERT_TRUE(app::prepare());
    for (auto const& c : cases)
        EXPECT_EQ(fs::exists(data() / c.path), !c.removed) << c.path;
    // The staging folder itself goes, not only the file inside it.
    EXPECT_FALSE(fs::exists(data() / "legends" / ".legend-1.4242.tmp"));
}

TEST_F(Startup, AnIncompleteSessionIsReportedOnce)
{
    write_text(data() / "sessions" / "100" / "transcript.md", "t");
    write_text(data() / "sessions" / "100" / ".incomplete", "");
    // Two starts in a row: the first reports the .incomplete session, the second must not report
    // it again.
    for (int start = 0; start < 2; ++start) {
        auto prepared = app::prepare();
        ASSERT_TRUE(prepared);
        auto names = kinds(journal_records(data() / "session.jsonl"));
        auto n = std::count(names.begin(), names.end(), "session_incomplete");
        EXPECT_EQ(n, start == 0 ? 1 : 0) << "start " << start;
    }
    // Reporting never deletes the session's own transcript.
    EXPECT_TRUE(fs::exists(data() / "sessions" / "100" / "transcript.md"));
}

TEST_F(Startup, TheFirstLegendIsSeededWholeOnALaterStartAfterAFullDisk)
{
    fs::create_directories(data());
    write_text(data() / "context.md", "a context longer than the disk has room for");
    // A full disk: writes past a few bytes fail with EFBIG instead of raising SIGXFSZ.
    struct rlimit old {};
    // The current limits are saved so they can be put back right after the call, before any
    // assertion can return early with the limit still in force.
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the test
    // process.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tiny = old;
    // 8 bytes, far less than the context's text, so seeding the legend cannot complete.
    tiny.rlim_cur = 8;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    app::seed_legends(data(), data() / "context.md");
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    // The legend is staged and moved into place only when complete, so a failed write leaves no
    // legend-1 folder.
    EXPECT_FALSE(fs::exists(data() / "legends" / "legend-1")) << "a legend appears whole or not at all";

    // Same call with the limit lifted: a later start finishes the seed from the same context.
    app::seed_legends(data(), data() / "context.md");
    EXPECT_EQ(read_text(data() / "legends" / "legend-1" / "lumenfold.md"), "a context longer than the disk has room for");

    // The empty folder an older build left behind is seeded as well.
    fs::remove_all(data() / "legends");
    // An empty legend-1 folder counts as unseeded, so it receives the context instead of being
    // skipped.
    fs::create_directories(data() / "legends" / "legend-1");
    app::seed_legends(data(), data() / "context.md");
    EXPECT_EQ(read_text(data() / "legends" / "legend-1" / "lumenfold.md"), "a context longer than the disk has room for");
    // Only legend-1 is listed: the earlier failed attempt left no staging folder that would show
    // up as a legend.
    EXPECT_EQ(legend::list(data()), std::vector<std::string> { "legend-1" });
}

TEST_F(Startup, AFirstStartOnAFullDiskLeavesTheNextStartTheFirst)
{
    // The disk fills before the journal's first record, or inside it.
    for (rlim_t room : { rlim_t(0), rlim_t(10) }) {
        // room is 0 bytes for a disk full before the first record, and 10 bytes for one that fills
        // partway through it.
        SCOPED_TRACE(room);
        fs::remove_all(data());
        struct rlimit old {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
        // A full disk: writes that would grow a file past the limit fail with EFBIG instead of raising SIGXFSZ.
        auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit full = old;
        full.rlim_cur = room;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
        // Warnings printed while writes fail are captured and thrown away, keeping the test output
        // clean.
        testing::internal::CaptureStderr();
        bool first_was_first = false;
        {
            auto first = app::prepare();
            // The inner scope ends the Prepared while the limit still holds, so anything written
            // on the way out fails as well.
            first_was_first = first && first->state->first_launch;
        } // ended while the disk is still full
        ::setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, old_handler);
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(first_was_first);
        // The journal file was created, even though it may hold only part of a record or nothing
        // at all.
        ASSERT_TRUE(fs::exists(data() / "session.jsonl"));

        auto next = app::prepare();
        ASSERT_TRUE(next);
        // A journal with no whole record does not end the first launch, so onboarding is offered
        // again.
        EXPECT_TRUE(next->state->first_launch) << "the first start wrote no whole record: " << read_text(data() / "session.jsonl");
        next.reset();
        // Once a start has written its records, the first start is over.
        auto later = app::prepare();
        ASSERT_TRUE(later);
        // The previous start wrote complete records under normal limits, so this third start is
        // not a first launch.
        EXPECT_FALSE(later->state->first_launch);
    }
}

TEST_F(Startup, MakingTheDataFolderPrivateOnlyEverTakesRightsAway)
{
    auto mode = [](fs::path const& p) {
        struct stat st {};
        // Keeps the permission bits, including setuid, setgid and sticky, or returns 0 when stat
        // fails, which no expected mode matches.
        return ::stat(p.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0u;
    };
    ASSERT_TRUE(app::prepare());
    EXPECT_EQ(mode(data()), 0700u) << "a folder the start makes is the user's alone";

    struct Case {
        unsigned before;
        unsigned after;
    };
    // Others lose what they had; a folder its owner made read-only stays read-only.
    Case const cases[] = { { 0755, 0700 }, { 0777, 0700 }, { 0750, 0700 }, { 0700, 0700 }, { 0555, 0500 }, { 0511, 0500 } };
    for (auto const& c : cases) {
        // Each row sets the mode first, so every start works on the row's mode rather than on the
        // previous row's result.
        ASSERT_EQ(::chmod(data().c_str(), c.before), 0);
        EXPECT_TRUE(app::prepare());
        EXPECT_EQ(mode(data()), c.after) << std::oct << "from " << c.before;
    }
    ::chmod(data().c_str(), 0700);
}

TEST(StartupThreads, TooFewThreadsForThePagesAreRefusedWithTheLimitNamed)
{
    // With the real thread spawner, the full headroom is available in the test environment, so no
    // error is returned.
    EXPECT_EQ(app::thread_headroom_error(app::k_thread_headroom), std::nullopt);
    int made = 0;
    // A spawner that builds ten threads and then fails the way the system does when it is out of
    // threads.
    auto limited = [&made](std::function<void()> body) {
        if (++made > 10)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread(std::move(body));
    };
    auto why = app::thread_headroom_error(app::k_thread_headroom, limited);
    ASSERT_TRUE(why);
    // The message names how many threads could be made (10) and the number asked for (128), then
    // points at the per-user process limit.
    EXPECT_THAT(*why, testing::HasSubstr("only 10 of the 128 threads"));
    EXPECT_THAT(*why, testing::HasSubstr("(ulimit -u) is "));
}

TEST_F(Startup, UncleanPreviousRunIsRecoveredAndAnnouncedFirst)
{
    // Three finals with a repeated "hello", an open question, then a cut-off line with no closing
    // quote or newline, as a crash mid-write leaves it.
    write_text(data() / "session.jsonl",
        final_line("hello") + final_line("world") + final_line("hello") + json { { "kind", "question" }, { "text", "why?" } }.dump() + "\n"
            + "{\"kind\":\"answer_do");
    auto prepared = app::prepare();
    ASSERT_TRUE(prepared);
    EXPECT_TRUE(prepared->recovery.unclean);
    // The repeated "hello" appears once, and the cut-off last line is ignored instead of failing
    // the parse.
    EXPECT_EQ(prepared->recovery.lines, (std::vector<std::string> { "hello", "world" }));
    // The question that had no answer is carried over for the new session.
    EXPECT_EQ(prepared->recovery.question, "why?");

    auto records = journal_records(data() / "session.jsonl");
    // The old records are gone: the journal now holds one summary record, then the new start.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["kind"], "recovered_unclean");
    // Counts the two distinct lines kept, not the three finals written.
    EXPECT_EQ(records[0]["recovered_lines"], 2);
    EXPECT_EQ(records[1]["kind"], "session_start");
}

TEST_F(Startup, CleanPreviousRunWritesSessionStartAlone)
{
    // A shutdown record marks the previous run as ended cleanly, so nothing is recovered.
    write_text(data() / "session.jsonl", final_line("hello") + R"({"kind":"shutdown","reason":"signal","ts":2})" + "\n");
    auto prepared = app::prepare();
    ASSERT_TRUE(prepared);
    EXPECT_FALSE(prepared->recovery.unclean);
    EXPECT_EQ(kinds(journal_records(data() / "session.jsonl")), (std::vector<std::string> { "session_start" }));
}

TEST_F(Startup, RecoveredLinesSurviveADeathBeforeTheReplay)
{
    write_text(data() / "session.jsonl", final_line("one") + final_line("two"));
    auto first = app::prepare();
    ASSERT_TRUE(first);
    // The process dies here: the journal holds only this start's first records.
    std::string left = read_text(data() / "session.jsonl");
    first.reset();
    // Putting the snapshot back, after the lock is released, leaves the journal as a process that
    // died right after start-up would.
    write_text(data() / "session.jsonl", left);

    auto second = app::prepare();
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->recovery.unclean);
    // The lines survive a second recovery, which this time reads them from the first recovery's
    // record.
    EXPECT_EQ(second->recovery.lines, (std::vector<std::string> { "one", "two" }));
    EXPECT_EQ(journal_records(data() / "session.jsonl")[0]["recovered_lines"], 2);
}

TEST_F(Startup, SecondInstanceSaysSoAndTouchesNothing)
{
    auto first = app::prepare();
    ASSERT_TRUE(first);
    // A record on top of the start's own, so the byte comparison below covers more than the start
    // marker.
    first->state->journal->event("marker", json::object(), true);
    std::string journal_before = read_text(data() / "session.jsonl");

    testing::internal::CaptureStderr();
    auto second = app::prepare();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(second);
    // The second start writes only this one line and returns nothing, without touching the
    // journal, the panic file or the log.
    EXPECT_EQ(err, "[lumenfold] another instance is already running for this data dir\n");
    EXPECT_EQ(read_text(data() / "session.jsonl"), journal_before);
    EXPECT_FALSE(fs::exists(data() / "panics.jsonl"));
    EXPECT_FALSE(fs::exists(data() / "lumenfold.log"));

    // Another data directory runs side by side.
    ScopedEnv other("LUMENFOLD_DATA_DIR", (m_root / "other").string());
    EXPECT_TRUE(app::prepare());
}

TEST_F(Startup, UnusableDataDirectoryDisablesJournalingWithoutACrash)
{
    // A regular file sits where a parent folder of the data directory would have to be created.
    write_text(m_root / "blocker", "a file where the data directory should go");
    ScopedEnv blocked("LUMENFOLD_DATA_DIR", (m_root / "blocker" / "data").string());
    testing::internal::CaptureStderr();
    auto prepared = app::prepare();
    std::string err = testing::internal::GetCapturedStderr();
    // With no lock file possible, the start continues instead of refusing.
    ASSERT_TRUE(prepared) << "without a lock file the start goes on";
    EXPECT_FALSE(prepared->state->journal->enabled());
    EXPECT_EQ(err, "[journal] " + (m_root / "blocker" / "data" / "session.jsonl").string() + " is not writable; journaling disabled\n");
    // Events on a disabled journal are dropped, and the blocking file is left as it was.
    prepared->state->journal->event("x", json::object(), true);
    EXPECT_EQ(read_text(m_root / "blocker"), "a file where the data directory should go");
}

TEST_F(Startup, EnvironmentFileFeedsTheConfigurationButNotTheSwitches)
{
    // The file uses an export prefix and quotes, and also tries to set the data directory.
    write_text(m_root / "no.env", "export LLM_MODEL=\"from-file\"\nLUMENFOLD_DATA_DIR=/nowhere\nPROXY_BASE=http://127.0.0.1:9\n");
    // An environment value of blanks counts as unset, so the file's model is used.
    ScopedEnv model("LLM_MODEL", "  ");
    ScopedEnv proxy("PROXY_BASE", std::nullopt);
    auto prepared = app::prepare();
    ASSERT_TRUE(prepared);
    auto const& c = prepared->state->config;
    EXPECT_EQ(c.llm_model, "from-file");
    EXPECT_EQ(c.proxy_base, "http://127.0.0.1:9");
    // The data directory comes from the real environment; the file's LUMENFOLD_DATA_DIR does not
    // override it.
    EXPECT_EQ(c.data_dir, data());
    EXPECT_EQ(c.env_source, m_root / "no.env");
}

// With the headless shell: the commands of start-up, the answer window and the event targets.
class Running : public Startup {
protected:
    void SetUp() override
    {
        // Order matters: prepare, then adjust so a subclass can swap parts before anything holds
        // the state, then install, then start.
        m_prepared = app::prepare();
        ASSERT_TRUE(m_prepared);
        adjust(*m_prepared->state);
        app::install(m_shell, *m_prepared, m_background);
        m_shell.start();
    }
    void TearDown() override
    {
        // The background tasks stop first, then diagnostics, hotkeys and overlays, with the shell
        // stopped last because those parts still use it.
        m_background.stop();
        // Empty when the assertion in SetUp failed, in which case there is nothing of the
        // application to stop.
        if (m_prepared) {
            state().diag->stop();
            hotkeys::testing::reset(state());
            state().overlays->stop();
            overlays::remove_pointer_monitor(m_shell, state());
        }
        m_shell.stop();
    }

    // What a fixture changes in the prepared state before the application is given it.
    virtual void adjust(state::AppState&) { }

    state::AppState& state() { return *m_prepared->state; }

    std::optional<app::Prepared> m_prepared;
    // m_background is destroyed before the shell because members are destroyed in reverse order of
    // declaration.
    shell::HeadlessShell m_shell;
    // After the shell: what holds the shell goes first.
    app::Background m_background;
};

TEST_F(Running, SetupShowsTheAnswerWindow)
{
    auto answer = m_shell.record("answer");
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->visible);
    // The answer window opens without taking focus.
    EXPECT_FALSE(answer->focused);
    auto const& c = answer->config;
    EXPECT_EQ(c.page, "index.html");
    EXPECT_EQ(c.title, "Orvenna");
    EXPECT_EQ(c.size.width, 440);
    EXPECT_EQ(c.size.height, 432);
    ASSERT_TRUE(c.min_size);
    EXPECT_EQ(c.min_size->height, 200);
    EXPECT_TRUE(c.transparent && c.always_on_top && c.content_protected && c.visible_on_all_workspaces && c.accept_first_mouse);
    EXPECT_FALSE(c.decorations || c.resizable || c.shadow || c.focused);
    // The pointer tick runs as soon as the state is installed.
    EXPECT_TRUE(m_prepared->state->overlays->tick_running()) << "the hook tracks the pointer for the prepared state";
    // The thread names itself once it runs.
    EXPECT_TRUE(test_support::eventually([] { return test_support::thread_named("pointer-tick"); }, 20s));
}

TEST_F(Running, StatusConfigAndOnboardingCommands)
{
    auto status = m_shell.invoke_wait("answer", "get_status");
    ASSERT_TRUE(status);
    // With no keys configured, speech runs in mock mode and audio stays idle.
    EXPECT_EQ((*status)["stt"], "mock");
    EXPECT_EQ((*status)["audio"], "idle");
    EXPECT_EQ((*status)["sttMode"], "mock");
    EXPECT_EQ((*status)["audioMode"], "idle");
    EXPECT_EQ((*status)["version"], version::k_text);
    EXPECT_EQ((*status)["keys"], json({ { "openrouter", false }, { "deepgram", false } }));

    auto metrics = m_shell.invoke_wait("answer", "get_metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ((*metrics)["requests"], 0);
    // No request has been made yet, so there is no latency to report and null is sent.
    EXPECT_EQ((*metrics)["lastLatencyMs"], nullptr);

    auto cfg = m_shell.invoke_wait("answer", "get_config");
    ASSERT_TRUE(cfg);
    EXPECT_EQ((*cfg)["dataDir"], data().string());
    // The proxy base expected when PROXY_BASE comes from neither the environment nor a file.
    EXPECT_EQ((*cfg)["proxyBase"], "http://127.0.0.1:8787");
    // The fixture's token must not appear anywhere in the serialised configuration.
    EXPECT_EQ(cfg->dump().find("tok-do-not-show"), std::string::npos);

    auto pending = m_shell.invoke_wait("answer", "onboarding_pending");
    ASSERT_TRUE(pending);
    // A fresh data directory is a first launch, so onboarding is still pending.
    EXPECT_EQ(*pending, true);

    auto unknown = m_shell.invoke_wait("answer", "no_such_command");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "command no_such_command not found");
}

TEST_F(Running, SetSettingsClampsSavesJournalsScaleAndTellsTheAnswerWindowOnly)
{
    ASSERT_TRUE(m_shell.subscribe("answer", "settings"));
    ASSERT_TRUE(m_shell.subscribe("wisp", "settings"));

    // Scale 2 is above range and opacity "x" is not a number: the first is clamped, the second
    // falls back to its default.
    auto reply = m_shell.invoke_wait("answer", "set_settings", { { "patch", { { "scale", 2 }, { "accent", "#ABCDEF" }, { "opacity", "x" } } } });
    ASSERT_TRUE(reply);
    // The reply is the whole settings object after the change: 2 clamped to 1.6, opacity 1.0, the
    // accent kept, and the other fields at their defaults.
    EXPECT_EQ(*reply, json({ { "accent", "#ABCDEF" }, { "opacity", 1.0 }, { "scale", 1.6 }, { "thinkMode", false }, { "wispAuto", true } }));
    EXPECT_DOUBLE_EQ(state().settings.get().scale, 1.6);
    auto answer = m_shell.record("answer");
    ASSERT_TRUE(answer);
    // The window grows with the scale: 440 × 1.6 = 704 and 432 × 1.6 = 691.2.
    EXPECT_NEAR(answer->size.width, 440 * 1.6, 0.01);
    EXPECT_NEAR(answer->size.height, 432 * 1.6, 0.01);
    // The file uses snake_case keys in a fixed order, while the reply uses camelCase.
    EXPECT_EQ(read_text(data() / "settings.json"),
        "{\n  \"scale\": 1.6,\n  \"opacity\": 1.0,\n  \"accent\": \"#ABCDEF\",\n  \"wisp_auto\": true,\n  \"think_mode\": false\n}");

    auto events = m_shell.events_named("settings");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "answer");
    EXPECT_EQ(events[0].payload, *reply);
    EXPECT_EQ(m_shell.delivered("answer").size(), 1u);
    // The wisp subscribed too, but settings events go to the answer window only.
    EXPECT_TRUE(m_shell.delivered("wisp").empty());

    // Not an object: nothing changes, yet the file, the event and the reply all happen; no journal record.
    fs::remove(data() / "settings.json");
    // A null patch changes nothing, yet the settings are still saved, emitted and returned.
    auto same = m_shell.invoke_wait("answer", "set_settings", { { "patch", nullptr } });
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, *reply);
    EXPECT_TRUE(fs::exists(data() / "settings.json"));
    EXPECT_EQ(m_shell.events_named("settings").size(), 2u);

    // A missing patch key is refused before the command runs.
    auto missing = m_shell.invoke_wait("answer", "set_settings", json::object());
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error().message, testing::HasSubstr("missing required key patch"));

    auto records = journal_records(data() / "session.jsonl");
    std::vector<json> settings_records;
    for (auto const& r : records)
        if (r["kind"] == "settings")
            settings_records.push_back(r);
    // Only the first call changed anything, so it is the only one that left a settings record.
    ASSERT_EQ(settings_records.size(), 1u);
    EXPECT_EQ(settings_records[0]["scale"], 1.6);

    auto got = m_shell.invoke_wait("answer", "get_settings");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, *reply);
}

TEST_F(Running, EventsGoToEveryWindowOrToTheAnswerWindowAlone)
{
    for (auto const* label : { "answer", "wisp" }) {
        ASSERT_TRUE(m_shell.subscribe(label, "status"));
        ASSERT_TRUE(m_shell.subscribe(label, "legend"));
    }
    m_shell.emit("status", state().status_snapshot().to_json());
    // emit goes to every subscriber; emit_to goes only to the named window.
    m_shell.emit_to("answer", "legend", json { { "active", "legend-1" } });

    auto answer = m_shell.delivered("answer");
    auto wisp = m_shell.delivered("wisp");
    // The answer window got status and then legend; the wisp got only status.
    ASSERT_EQ(answer.size(), 2u);
    ASSERT_EQ(wisp.size(), 1u);
    EXPECT_EQ(wisp[0].event, "status");
    EXPECT_EQ(answer[1].event, "legend");
    EXPECT_EQ(answer[0].payload["stt"], "mock");
}

TEST_F(Running, AGuardedWorkerThatThrowsBecomesRecordedFailures)
{
    state().listening = true;
    int throw_line = 0;
    // util::panic inside a coroutine, after a 1 ms sleep, so the fault happens after the task has
    // started.
    auto worker = [&throw_line]() -> runtime::Task<void> {
        co_await runtime::sleep(1ms);
        // Records the line of the util::panic call, which is the line after this one, so the
        // recorded location can be checked below.
        throw_line = __LINE__ + 1;
        util::panic("speech socket exploded");
    };
    // The guard catches the fault and records it instead of letting it escape the task.
    auto handle = health::spawn_guarded(m_prepared->state, "stt", worker());
    ASSERT_TRUE(handle.wait_for(10s));
    EXPECT_FALSE(handle.fault()) << "the guard ends the task normally";

    auto stt = state().health->worker("stt");
    ASSERT_TRUE(stt);
    EXPECT_EQ(stt->last_error, "panic");
    // A fault in the stt worker also clears the listening flag.
    EXPECT_FALSE(state().listening.load());

    bool journaled = false;
    for (auto const& r : journal_records(data() / "session.jsonl"))
        journaled |= r["kind"] == "error" && r["scope"] == "stt" && r["message"] == "worker panicked";
    EXPECT_TRUE(journaled);

    auto log = read_text(data() / "lumenfold.log");
    // The log gets a warning for the worker and an error naming it, each on its own line.
    EXPECT_THAT(log, testing::HasSubstr(" warn stt {\"error\":\"panic\"}\n"));
    EXPECT_THAT(log, testing::HasSubstr(" error worker_panic {\"worker\":\"stt\"}\n"));

    auto panics = read_lines(data() / "panics.jsonl");
    ASSERT_EQ(panics.size(), 1u);
    auto p = json::parse(panics[0]);
    EXPECT_EQ(p["kind"], "panic");
    EXPECT_EQ(p["message"], "speech socket exploded");
    // The panic file records the file and line where util::panic was called.
    EXPECT_THAT(p["location"].get<std::string>(), testing::EndsWith("startup_test.cpp:" + std::to_string(throw_line)));

    // "summary" leaves the listening flag alone; an ordinary end records nothing.
    state().listening = true;
    // A plain std::logic_error instead of util::panic, thrown before the first suspension.
    auto summary = health::spawn_guarded(m_prepared->state, "summary", []() -> runtime::Task<void> {
        throw std::logic_error("debrief broke");
        co_return;
    }());
    ASSERT_TRUE(summary.wait_for(10s));
    EXPECT_TRUE(state().listening.load());
    EXPECT_EQ(state().health->worker("summary")->last_error, "panic");
    // A standard exception carries no location, so the second panic record says "unknown".
    EXPECT_EQ(json::parse(read_lines(data() / "panics.jsonl").at(1))["location"], "unknown");

    auto fine = health::spawn_guarded(m_prepared->state, "llm", []() -> runtime::Task<void> { co_return; }());
    ASSERT_TRUE(fine.wait_for(10s));
    EXPECT_FALSE(state().health->worker("llm")->last_error);
    // An ordinary end adds nothing to panics.jsonl; the count stays at the two faults above.
    EXPECT_EQ(read_lines(data() / "panics.jsonl").size(), 2u);

    // Cancelled while it waits for another task (a channel, which ends the wait with an error of its
    // own) is an ordinary end too.
    auto other = runtime::spawn(runtime::sleep(1h));
    auto waiting = health::spawn_guarded(m_prepared->state, "llm", [](runtime::TaskHandle other) -> runtime::Task<void> { co_await other.join(); }(other));
    // 50 ms is too short for the join to end, proving the guarded task is still waiting when it is
    // aborted.
    EXPECT_FALSE(waiting.wait_for(50ms));
    waiting.abort();
    ASSERT_TRUE(waiting.wait_for(10s));
    // Ends the sleeping task so it does not outlive the test.
    other.abort();
    EXPECT_FALSE(state().health->worker("llm")->last_error);
    // Cancelling a wait is not a fault: no error and no new panic record.
    EXPECT_EQ(read_lines(data() / "panics.jsonl").size(), 2u);

    // Cancelled while an operation races its time limit (`||`): both branches end, and the runtime
    // reports them as one multiple_exceptions. Still an ordinary end; unless the first branch ended
    // in a fault of its own, which is still one.
    struct Race {
        char const* name;
        bool fault;
    };
    // (A fault of the operation's own meeting the cancel is judged by whichever branch ended first, which
    // the runtime does not fix, so it has no row here.)
    for (auto const& race : { Race { "aborted", false } }) {
        SCOPED_TRACE(race.name);
        // Shared with the operation so the test can see that it has entered its try block before
        // the abort.
        auto racing_started = std::make_shared<std::atomic<bool>>(false);
        auto op = [](bool fault, std::shared_ptr<std::atomic<bool>> started) -> runtime::Task<void> {
            // Cancelling the sleep arrives here as a boost::system::system_error, which the
            // operation either rethrows or turns into a fault of its own.
            try {
                *started = true;
                co_await runtime::sleep(1h);
            } catch (boost::system::system_error const&) {
                if (fault)
                    throw std::logic_error("broke while stopping");
                throw;
            }
        };
        // The one-hour limit never fires during the test; only the abort ends the race.
        auto racing = health::spawn_guarded(m_prepared->state, "wisp", [](runtime::Task<void> op) -> runtime::Task<void> {
            (void)co_await runtime::with_timeout(std::move(op), 1h);
        }(op(race.fault, racing_started)));
        // Cancelled once the operation races its limit, not before it began.
        ASSERT_TRUE(test_support::eventually([&] { return racing_started->load(); }, 10s));
        EXPECT_FALSE(racing.wait_for(50ms));
        racing.abort();
        ASSERT_TRUE(racing.wait_for(10s));
        auto panics = read_lines(data() / "panics.jsonl");
        // The fault row would expect a third panic record and the operation's own message; only
        // the non-fault row runs.
        if (!race.fault) {
            EXPECT_FALSE(state().health->worker("wisp")->last_error);
            EXPECT_EQ(panics.size(), 2u);
        } else {
            EXPECT_EQ(state().health->worker("wisp")->last_error, "panic");
            ASSERT_EQ(panics.size(), 3u);
            EXPECT_EQ(json::parse(panics.back())["message"], "broke while stopping");
        }
    }
}

TEST_F(Running, AOneOffGuardedTaskIsNoWorkerUntilItFaults)
{
    // Beat::No is for one-off tasks that send no heartbeat.
    auto fine = health::spawn_guarded(m_prepared->state, "commands", []() -> runtime::Task<void> { co_return; }(), health::Beat::No);
    ASSERT_TRUE(fine.wait_for(10s));
    // A one-off task that ends normally leaves no trace in the health table.
    EXPECT_FALSE(state().health->worker("commands")) << "a task that beats nothing is not listed among the workers";

    auto broken = health::spawn_guarded(m_prepared->state, "commands", []() -> runtime::Task<void> {
        co_await runtime::sleep(1ms);
        // A thrown int, not an exception class, is still caught and recorded.
        throw 42;
    }(), health::Beat::No);
    ASSERT_TRUE(broken.wait_for(10s));
    EXPECT_FALSE(broken.fault()) << "the guard ends the task normally";
    auto commands = state().health->worker("commands");
    // The fault is what adds the task to the health table, with its error set.
    ASSERT_TRUE(commands);
    EXPECT_EQ(commands->last_error, "panic");
    bool journaled = false;
    for (auto const& r : journal_records(data() / "session.jsonl"))
        journaled |= r["kind"] == "error" && r["scope"] == "commands" && r["message"] == "worker panicked";
    EXPECT_TRUE(journaled);
}

// The running application, whose question handling reads a clock that throws.
class RunningOnABrokenClock : public Running {
protected:
    struct BrokenClock final : runtime::Clock {
        // Every read of the wall clock panics, so any code that timestamps a question fails inside
        // its worker.
        std::uint64_t wall_ms() const override { util::panic("clock broke"); }
    };
    // Installed through adjust, before app::install, so the question handling uses this clock from
    // the start.
    void adjust(state::AppState& state) override { state.timings.question_clock = std::make_shared<BrokenClock>(); }
};

TEST_F(RunningOnABrokenClock, ATypedQuestionThatThrowsIsRecordedLikeASpokenOne)
{
    auto replied = m_shell.invoke_wait("answer", "ask_manual", json { { "question", "why?" } });
    // The command replies before the question is worked on, so its success says nothing about the
    // fault, which the journal shows later.
    EXPECT_TRUE(replied);
    // The llm worker runs after the reply, so the journal is polled for up to 20 s.
    EXPECT_TRUE(test_support::eventually([&] {
        for (auto const& r : journal_records(data() / "session.jsonl")) {
            if (r["kind"] == "error" && r["scope"] == "llm" && r["message"] == "worker panicked")
                return true;
        }
        return false;
    }, 20s));
    auto llm = state().health->worker("llm");
    ASSERT_TRUE(llm);
    EXPECT_EQ(llm->last_error, "panic");
}

namespace {

// A shell that cannot start, as the real one cannot without a display.
using util::Result;

class UnstartableShell final : public shell::Shell {
public:
    // Fails the way a shell without a display does; every other operation fails or does nothing.
    Result<int> run() override { return util::error("cannot open display"); }
    void exit(int) override { }
    Result<shell::WindowPtr> build_window(shell::WindowConfig const&) override { return util::error("no windows"); }
    shell::WindowPtr window(std::string const&) const override { return nullptr; }
    std::vector<shell::WindowPtr> windows() const override { return {}; }
    std::optional<shell::Monitor> primary_monitor() const override { return std::nullopt; }
    Result<> open_url(std::string const&) override { return util::error("no opener"); }

protected:
    // Returning false means no work is posted to a main thread, since there is none.
    bool post_impl(std::function<void()>) override { return false; }
    void deliver_impl(std::string const&, std::string const&, std::string const&) override { }
    Result<> grab_impl(shell::Shortcut const&) override { return util::error("no shortcuts"); }
    Result<> ungrab_impl(shell::Shortcut const&) override { return {}; }
    Result<> set_zoom_impl(std::string const&, double) override { return {}; }
};

}

TEST_F(Startup, AShellThatCannotRunIsReportedAndEndsWithAFailureStatus)
{
    testing::internal::CaptureStderr();
    // The factory ignores the shell configuration and returns a shell whose run fails.
    int status = app::run([](shell::ShellConfig) { return std::make_unique<UnstartableShell>(); });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(status, 0);
    EXPECT_EQ(err, "[lumenfold] fatal: cannot open display\n");
    auto records = journal_records(data() / "session.jsonl");
    // The error and a shutdown with reason fatal follow the start marker, so the next start sees a
    // clean end, not a crash.
    ASSERT_EQ(kinds(records), (std::vector<std::string> { "session_start", "error", "shutdown" }));
    EXPECT_EQ(records[1]["scope"], "app");
    EXPECT_EQ(records[1]["message"], "run failed: cannot open display");
    EXPECT_EQ(records[2]["reason"], "fatal");
    // The lock went with the failed run: the next start is not refused.
    EXPECT_TRUE(app::prepare());
}

TEST_F(Startup, TheWebViewsKeepTheirDataInTheDataDirectory)
{
    std::string web_data;
    testing::internal::CaptureStderr();
    // Only the configuration handed to the factory is captured; the run itself fails as in the
    // test above.
    app::run([&web_data](shell::ShellConfig config) {
        web_data = config.web_data_dir;
        return std::make_unique<UnstartableShell>();
    });
    testing::internal::GetCapturedStderr();
    // The web views' storage is a webdata folder inside the data directory.
    EXPECT_EQ(web_data, (data() / "webdata").string());
}

TEST_F(Startup, AFaultWhileMakingTheContextEndsWith101)
{
    bool built = false;
    std::size_t stack = 0;
    testing::internal::CaptureStderr();
    int status = app::run(
        [&built](shell::ShellConfig) {
            built = true;
            return std::make_unique<UnstartableShell>();
        },
        [&stack]() -> shell::ShellConfig {
            // Reads the stack size of the thread the context maker is running on, before the
            // exception is thrown.
            pthread_attr_t attr;
            if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
                ::pthread_attr_getstacksize(&attr, &stack);
                ::pthread_attr_destroy(&attr);
            }
            throw std::runtime_error("assets are corrupt");
        });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 101);
    EXPECT_FALSE(built);
    // 8 << 20 = 8,388,608 bytes, 8 MiB.
    EXPECT_GE(stack, std::size_t(8) << 20) << "the context is made on its own thread with an 8 MiB stack";
    EXPECT_THAT(err, testing::HasSubstr("application context failed during creation: assets are corrupt"));
}

TEST_F(Startup, AFaultWhileBuildingTheShellEndsWith101)
{
    testing::internal::CaptureStderr();
    // The factory throws instead of returning a shell.
    int status = app::run([](shell::ShellConfig) -> std::unique_ptr<shell::Shell> { throw std::runtime_error("assets are corrupt"); });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 101);
    EXPECT_THAT(err, testing::HasSubstr("application context failed during creation: assets are corrupt"));
    auto panics = read_lines(data() / "panics.jsonl");
    ASSERT_EQ(panics.size(), 1u);
    // The exception's message becomes the single panic record.
    EXPECT_EQ(json::parse(panics[0])["message"], "assets are corrupt");
    // The journal was not marked: the next start treats this run as unclean.
    EXPECT_EQ(kinds(journal_records(data() / "session.jsonl")), (std::vector<std::string> { "session_start" }));
}

TEST_F(Startup, AFaultAfterSetupEndsWith101AndNoThreadKeepsTheShell)
{
    // Set-up runs whole (the pointer tick, the watchdog and the signal task are going); then a fault on
    // the main thread ends the event loop by an exception, and the shell is destroyed on the way out.
    std::thread driver;
    testing::internal::CaptureStderr();
    int status = app::run([&driver](shell::ShellConfig config) {
        auto made = std::make_unique<shell::HeadlessShell>(std::move(config));
        driver = std::thread([shell = made.get()] {
            // The status event shows that set-up has finished; if it never comes within 30 s,
            // exit(0) ends the run and the assertions below fail instead of the test hanging.
            if (shell->wait_event("status", 30s))
                (void)shell->run_on_main([] { throw std::runtime_error("late fault"); });
            else
                shell->exit(0);
        });
        return made;
    });
    driver.join();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 101);
    EXPECT_THAT(err, testing::HasSubstr("late fault"));
    // Nothing that holds the shell outlives it.
    // Joined; the system lets go of a joined thread's entry a moment after.
    EXPECT_TRUE(test_support::eventually([] { return test_support::threads_named("pointer-tick") + test_support::threads_named("watchdog") + test_support::threads_named("diag-tick") == 0; }, 20s));
    EXPECT_EQ(json::parse(read_lines(data() / "panics.jsonl").at(0))["message"], "late fault");
}

TEST_F(Startup, TheTasksThatHoldTheShellEndBeforeItGoes)
{
    // A run ends while a streamed answer emits its pieces to the shell and a looping fixture streams to
    // the speech relay: however it ends, run() returns only once every task it started has ended, and
    // destroys the shell after them. A task left running would emit to a freed shell.
    auto made_relay = fake_relay::FakeRelay::create(fake_relay::FakeRelay::Options { .token = "tok-do-not-show" });
    ASSERT_TRUE(made_relay);
    auto& relay = **made_relay;
    std::string long_answer;
    // 4000 words of 5 characters is 20,000 characters.
    for (int i = 0; i < 4000; ++i)
        long_answer += "word ";
    // One token per chunk every 5 ms keeps the answer streaming well after the run is ended.
    relay.script_llm("*", fake_relay::LlmReply { .text = long_answer, .tokens_per_chunk = 1, .chunk_delay_ms = 5 });
    // 320 × 4 = 1280 samples of 16 bits, 2560 bytes of audio, looped by the fixture switches
    // below.
    std::vector<std::int16_t> samples(320 * 4, 100);
    write_text(m_root / "loop.wav", test_support::pcm16_wav(samples));
    ScopedEnv fixture { "LUMENFOLD_FIXTURE", (m_root / "loop.wav").string() };
    ScopedEnv loop { "LUMENFOLD_FIXTURE_LOOP", "1" };
    ScopedEnv autofixture { "LUMENFOLD_AUTOFIXTURE", "1" };

    struct Case {
        char const* name;
        int status;
        std::function<void(shell::HeadlessShell&)> end;
    };
    // The two ways a run can end, each with the status run must return.
    Case const cases[] = {
        { "a fault on the main thread", 101, [](shell::HeadlessShell& s) { (void)s.run_on_main([] { throw std::runtime_error("late fault"); }); } },
        { "an orderly stop", 0, [](shell::HeadlessShell&) { ::kill(::getpid(), SIGTERM); } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's records so its requests and connections are not counted
        // again.
        relay.clear_records();
        // Start-up takes the relay's address and token out of the environment.
        ScopedEnv base { "PROXY_BASE", relay.base_url() };
        ScopedEnv token { "PROXY_TOKEN", relay.token() };
        // Tasks still alive before the run; the same count must hold after it.
        std::size_t const before = runtime::testing::live_tasks();
        std::atomic<bool> in_flight { false };
        // Names the first step the driver failed to reach, shown if the case never gets in flight.
        std::string stuck; // where the driver gave up, if it did
        std::thread driver;
        testing::internal::CaptureStderr();
        int status = app::run([&](shell::ShellConfig config) {
            auto made = std::make_unique<shell::HeadlessShell>(std::move(config));
            driver = std::thread([shell = made.get(), &relay, &c, &in_flight, &stuck] {
                // Passes ok through, remembering what failed only when ok is false.
                auto reached = [&stuck](bool ok, char const* what) {
                    if (!ok)
                        stuck = what;
                    return ok;
                };
                // Each step waits only if the one before it passed: a status event, 640 × 4 = 2560
                // bytes of audio (one full pass of the fixture) at the relay, the question
                // accepted, then at least three streamed pieces of the answer.
                bool ready = reached(shell->wait_event("status", 60s), "no status event")
                    && reached(relay.wait_audio_bytes(640 * 4, 60s), "no fixture audio at the relay")
                    && reached(bool(shell->invoke_wait("answer", "ask_manual", json { { "question", "How does a hash map grow?" } }, 30s)), "the question was refused")
                    && reached(relay.wait_until([](fake_relay::FakeRelay const& r) {
                        auto asked = r.requests("llm");
                        return std::any_of(asked.begin(), asked.end(), [](auto const& q) { return q.deltas_at.size() >= 3; });
                    }, 60s), "no answer streaming");
                // Records whether the run was ended mid-stream, or only stopped by exit(0) because
                // a step was never reached.
                in_flight = ready;
                if (ready)
                    c.end(*shell);
                else
                    shell->exit(0);
            });
            return made;
        });
        driver.join();
        std::string err = testing::internal::GetCapturedStderr();
        // Without streaming in flight the case proves nothing, so it stops here with the step that
        // failed and the captured stderr.
        ASSERT_TRUE(in_flight) << stuck << "\n" << err;
        EXPECT_EQ(status, c.status);
        // Every task the run started has ended by the time run returns.
        EXPECT_EQ(runtime::testing::live_tasks(), before) << "a task of the run outlived it\n" << err;
        auto speech = relay.stt_connections();
        ASSERT_FALSE(speech.empty());
        // The last speech connection is the one the run's worker had open, and it must be closed.
        EXPECT_TRUE(relay.wait_stt_ended(speech.back().index, 10s)) << "the speech connection closed with its worker";
        // Cancelled is not faulted.
        for (auto const& r : journal_records(data() / "session.jsonl"))
            EXPECT_NE(r.value("message", ""), "worker panicked") << r.dump();
    }
}

TEST_F(Startup, SecondInstanceRunReturnsZeroWithoutBuildingTheShell)
{
    auto first = app::prepare();
    ASSERT_TRUE(first);
    bool built = false;
    testing::internal::CaptureStderr();
    // The first Prepared still holds the lock, so this run must stop before building a shell.
    int status = app::run([&built](shell::ShellConfig) {
        built = true;
        return std::make_unique<UnstartableShell>();
    });
    std::string err = testing::internal::GetCapturedStderr();
    // A refused second instance is not a failure, so the status is 0.
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(built);
    EXPECT_EQ(err, app::k_second_instance_message);
}
