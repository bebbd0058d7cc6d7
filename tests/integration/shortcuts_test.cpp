// The global shortcuts on the headless shell with the real setup hook: the table as registered, a
// refused combination, the press/release rule and its tracing, the arrows' step and repeat, the scale
// steps, think mode, the settings, typed-question, hide and new-chat shortcuts, the fixture start that
// fails, the screen shortcuts, the action that waits for its feature, the Escape binding and the
// conflict test.
#include "core_app_fixture.hpp"

#include "app/hooks.hpp"
#include "shortcuts/hotkeys.hpp"
#include "test_support/eventually.hpp"
#include "test_support/full_disk.hpp"
#include "test_support/stderr_file.hpp"
#include "wisp/wisp.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

using namespace core_test;
using test_support::ScopedEnv;
using test_support::StderrFile;
using test_support::eventually;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Counts matches that may overlap, because each search resumes one character after the last match:
// "aa" in "aaa" counts 2. An empty part matches at every position, giving text.size() + 1.
std::size_t count_of(std::string const& text, std::string const& part)
{
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Yields the same Shortcut the hotkeys module registers for a code, so tests press exactly what
// registration grabbed.
shell::Shortcut key(std::string const& code) { return hotkeys::shortcut_for(code); }

class Shortcuts : public CoreApp {
protected:
    void SetUp() override
    {
        CoreApp::SetUp();
        // A screen large enough that the arrows never reach its edge.
        app.set_primary_monitor(shell::Monitor { { 0, 0 }, { 20000, 20000 }, 1.0 });
        // Each listed variable is unset for the test's duration; the ScopedEnv objects kept in env
        // restore the values when the fixture is destroyed. Tests add their own settings to the
        // same vector.
        for (char const* name : { "LUMENFOLD_HOTKEY_CONFLICT", "LUMENFOLD_AUTOFIXTURE", "LUMENFOLD_AUTOLISTEN", "LUMENFOLD_SHARE_PROBE",
                 "LUMENFOLD_SELFCHECK_WISP", "LUMENFOLD_SELFCHECK_CYCLES", "LUMENFOLD_FIXTURE" })
            env.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }

    void TearDown() override
    {
        // The hotkeys state in the shared app state is reset before the base fixture tears the
        // shell down.
        hotkeys::testing::reset(*state);
        CoreApp::TearDown();
    }

    // Starts with the real setup hook and puts the card in the middle of the screen.
    void start_app()
    {
        start_with_setup();
        ASSERT_TRUE(setup_result && *setup_result);
        // Runs the move on the main thread and blocks on .get() until it is done. The drain and
        // clear_events that follow leave each test seeing only the events its own actions cause.
        app.call_on_main([&] { overlays::move_answer(app, *state, -5000, 5000); }).get();
        app.drain();
        app.clear_events();
    }

    void tap(std::string const& code)
    {
        // Both edges are queued before the single drain, so a tap gives a repeat no time to fire
        // between press and release.
        app.press(key(code));
        app.release(key(code));
        app.drain();
    }

    shell::LogicalPosition card() { return app.record("answer")->position; }
    bool card_visible() { return app.record("answer")->visible; }

    // The repeat task runs on another thread, so the flag is read under the same mutex that guards
    // it.
    bool repeating()
    {
        std::lock_guard lock(state->keys.mutex);
        return state->keys.repeating;
    }

    // Collects the action of each hotkey_pending record, which is journaled when a shortcut's
    // state link is empty (see AShortcutWhoseLinkIsEmptyJournalsThatItWaitsAndDoesNothingElse).
    std::vector<std::string> pending_actions()
    {
        std::vector<std::string> out;
        for (auto const& r : journal_of("hotkey_pending"))
            out.push_back(r["action"]);
        return out;
    }

    std::vector<std::unique_ptr<ScopedEnv>> env;
};

}

TEST_F(Shortcuts, TheSetupHookRegistersTheTwentyControlOptionCombinationsAndNoEscape)
{
    // An Escape binding left from before is removed at the end of the registration.
    ASSERT_TRUE(app.register_shortcut(shell::Shortcut { shell::Modifier::None, "Escape" }, [](auto const&, auto) { }));
    start_app();

    std::vector<std::string> codes;
    for (auto const& row : hotkeys::table())
        codes.emplace_back(row.code);
    EXPECT_THAT(codes,
        ElementsAre("KeyG", "KeyF", "KeyL", "KeyX", "KeyI", "KeyA", "Equal", "Minus", "KeyS", "KeyP", "KeyE", "KeyT", "KeyN", "ArrowLeft",
            "ArrowRight", "ArrowUp", "ArrowDown", "KeyY", "KeyJ", "KeyK"));
    for (auto const& code : codes) {
        SCOPED_TRACE(code);
        EXPECT_TRUE(app.is_registered(key(code)));
    }
    // The grab count equals the table's twenty rows, so nothing beyond the table is grabbed.
    EXPECT_EQ(app.grabbed().size(), 20u);
    EXPECT_FALSE(app.is_registered(shell::Shortcut { shell::Modifier::None, "Escape" }));

    // The labels get_config shows name the same combinations.
    auto config = app.invoke_wait("answer", "get_config");
    ASSERT_TRUE(config);
    // Maps each table label to its code so every label get_config reports can be looked up.
    std::map<std::string_view, std::string_view> label_of;
    for (auto const& row : hotkeys::table())
        label_of[row.label] = row.code;
    for (auto const& [name, label] : (*config)["hotkeys"].items()) {
        // Escape's label is skipped because Escape has no row in the table.
        if (label.get<std::string>().starts_with("Esc"))
            continue;
        EXPECT_TRUE(label_of.contains(label.get<std::string>())) << name << " " << label;
    }
}

TEST_F(Shortcuts, ACombinationAnotherProgramHoldsIsReportedOnceAndTheOthersWork)
{
    // Only KeyK's grab fails; the check below expects the failure to be printed once and journaled
    // once, with 19 combinations still grabbed.
    app.fail_grab(key("KeyK"), "cannot register Control+Alt+KeyK: another program already uses it");
    StderrFile err(dir / "stderr.txt");
    start_app();

    EXPECT_EQ(count_of(err.text(), "[hotkeys] registration failed: "), 1u) << err.text();
    EXPECT_THAT(err.text(), HasSubstr("[hotkeys] registration failed: cannot register Control+Alt+KeyK: another program already uses it\n"));
    auto failed = journal_of("hotkey_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["shortcut"], "Control+Alt+KeyK");
    EXPECT_THAT(failed[0]["error"].get<std::string>(), HasSubstr("another program"));
    EXPECT_EQ(app.grabbed().size(), 19u);
    EXPECT_FALSE(app.is_registered(key("KeyK")));

    // The others still act.
    tap("KeyA");
    EXPECT_FALSE(card_visible());
}

TEST_F(Shortcuts, EveryEdgeIsTracedAndAPressOnlyShortcutActsOnceOnItsPress)
{
    ScopedEnv on("LUMENFOLD_DIAG", "1");
    ASSERT_TRUE(state->diag->start(dir.path(), "0.2.0"));
    start_app();
    ASSERT_TRUE(card_visible());

    app.press(key("KeyA"));
    app.drain();
    EXPECT_FALSE(card_visible()) << "the card toggles on the press";
    app.release(key("KeyA"));
    app.drain();
    EXPECT_FALSE(card_visible()) << "the release does not toggle it back";

    state->diag->flush();
    std::vector<json> traced;
    for (auto const& line : test_support::read_lines(dir / "diag.jsonl")) {
        auto r = json::parse(line);
        if (r["kind"] == "hotkey")
            traced.push_back(r);
    }
    // Exactly two hotkey records: one for the press (down true) and one for the release (down
    // false).
    ASSERT_EQ(traced.size(), 2u);
    EXPECT_EQ(traced[0]["down"], true);
    EXPECT_EQ(traced[1]["down"], false);
    EXPECT_EQ(traced[0]["shortcut"], "Control+Alt+KeyA");
}

TEST_F(Shortcuts, ATapMovesTheCardOneStepAndTheRepeatEndsWithNothingHeld)
{
    // With a 20 ms delay before repeating, the immediate release below lands before any repeat
    // step, so the card moves exactly one step of 24.
    state->timings.hotkeys = { .repeat_delay = 20ms, .repeat_every = 5ms };
    start_app();
    auto before = card();

    app.press(key("ArrowRight"));
    app.drain();
    EXPECT_EQ(card().x, before.x + 24) << "the first step comes with the press, before any timer";
    app.release(key("ArrowRight"));
    app.drain();
    // The position is rechecked only after the repeat has ended, so a late step would show up as a
    // second 24.
    ASSERT_TRUE(eventually([&] { return !repeating(); }));
    EXPECT_EQ(card().x, before.x + 24);
    EXPECT_EQ(card().y, before.y);
}

TEST_F(Shortcuts, AHeldArrowRepeatsUntilReleasedAndTwoArrowsCombine)
{
    state->timings.hotkeys = { .repeat_delay = 20ms, .repeat_every = 5ms };
    start_app();
    auto start = card();

    // Down held: one step at once, then more.
    app.press(key("ArrowDown"));
    app.drain();
    EXPECT_EQ(card().y, start.y + 24);
    ASSERT_TRUE(eventually([&] { return card().y >= start.y + 24 * 4; }));
    EXPECT_EQ(card().x, start.x);

    // Right as well: one step right at once, then diagonal steps.
    app.press(key("ArrowRight"));
    app.drain();
    auto corner = card();
    ASSERT_TRUE(eventually([&] { return card().x >= corner.x + 24 * 3; }));
    auto diagonal = card();
    // Steps of (24, 24) from here; one down-only step computed before the press may still land.
    EXPECT_NEAR(diagonal.x - corner.x, diagonal.y - corner.y, 24) << "diagonal steps";

    // Left against right: the sideways steps cancel while down goes on. Steps computed before the press
    // may still land, so the sideways position is taken once down has gone on for a while.
    app.press(key("ArrowLeft"));
    app.drain();
    auto pressed = card();
    ASSERT_TRUE(eventually([&] { return card().y >= pressed.y + 24 * 3; }));
    auto cancelled = card();
    ASSERT_TRUE(eventually([&] { return card().y >= cancelled.y + 24 * 3; }));
    EXPECT_EQ(card().x, cancelled.x);

    for (auto code : { "ArrowDown", "ArrowRight", "ArrowLeft" })
        app.release(key(code));
    app.drain();
    ASSERT_TRUE(eventually([&] { return !repeating(); }));
    // Once the repeat has ended and the main thread has taken the steps it posted, nothing may move.
    runtime::TaskHandle repeat;
    {
        std::lock_guard lock(state->keys.mutex);
        repeat = state->keys.task;
    }
    // Once the task has finished and the drain has applied the steps it posted, two readings
    // around another drain must match.
    ASSERT_TRUE(repeat.wait_for(10s));
    app.drain();
    auto stopped = card();
    app.drain();
    EXPECT_EQ(card().x, stopped.x);
    EXPECT_EQ(card().y, stopped.y);
}

TEST_F(Shortcuts, AnArrowHeldPastTheStepLimitStopsAndANewPressMovesAgain)
{
    // With 1 ms delays the repeat reaches its limit quickly while the key is still held down.
    state->timings.hotkeys = { .repeat_delay = 1ms, .repeat_every = 1ms };
    start_app();
    auto start = card();

    app.press(key("ArrowUp"));
    app.drain();
    ASSERT_TRUE(eventually([&] { return !repeating(); })) << "the repeat ends after its limit although the key is down";
    // One step comes with the press and k_repeat_limit more from the repeat, each moving up by 24.
    EXPECT_EQ(card().y, start.y - 24 * (1 + hotkeys::k_repeat_limit));
    {
        std::lock_guard lock(state->keys.mutex);
        // The held flag at this index is cleared when the limit is reached, although no release
        // has come.
        EXPECT_FALSE(state->keys.held[2]);
    }

    // Released and pressed again: it moves again.
    app.release(key("ArrowUp"));
    app.press(key("ArrowUp"));
    app.release(key("ArrowUp"));
    app.drain();
    // The second tap adds exactly one step: 2 + k_repeat_limit steps of 24 in all.
    EXPECT_EQ(card().y, start.y - 24 * (2 + hotkeys::k_repeat_limit));
    ASSERT_TRUE(eventually([&] { return !repeating(); }));
}

TEST_F(Shortcuts, ScaleStepsClampRoundSaveJournalAndSendEvenWhenUnchanged)
{
    start_app();
    std::vector<double> seen;
    for (int i = 0; i < 5; ++i) {
        tap("Minus");
        seen.push_back(state->settings.get().scale);
    }
    // One step down from the default gives 0.9, and the scale stops at 0.7. The exact comparisons
    // need rounded values, since plain subtraction of 0.1 from 0.8 gives 0.7000000000000001 in
    // doubles.
    EXPECT_THAT(seen, ElementsAre(0.9, 0.8, 0.7, 0.7, 0.7));

    // Set directly so that Equal finds the scale already at 1.6, which it leaves unchanged.
    state->settings.with([](settings::Settings& s) { s.scale = 1.6; });
    app.clear_events();
    tap("Equal");
    EXPECT_EQ(state->settings.get().scale, 1.6);
    EXPECT_THAT(test_support::read_text(dir / "settings.json"), HasSubstr("\"scale\": 1.6"));
    auto records = journal_of("settings");
    // Six records, five Minus taps and one Equal: every tap saves and journals, including those
    // that change nothing.
    ASSERT_EQ(records.size(), 6u);
    EXPECT_EQ(records.back()["scale"], 1.6);
    EXPECT_EQ(records[2]["scale"], 0.7);
    auto sent = app.events_named("settings");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, "answer");
    EXPECT_EQ(sent[0].payload["scale"], 1.6);
    // The card's width follows the scale.
    EXPECT_EQ(app.record("answer")->size.width, overlays::k_answer_width * 1.6);
}

TEST_F(Shortcuts, ScaleStepsAFullDiskRefusesAreSaidOnceAndSavedOnceItHasRoom)
{
    fs::path const data = dir / "data";
    test_support::FullDisk disk(data);
    // FullDisk needs a tmpfs mounted at data; where none can be mounted here, the test is skipped.
    if (!disk.mounted())
        GTEST_SKIP() << "no tmpfs of our own here: " << disk.error();
    state->config.data_dir = data;
    StderrFile err(dir / "stderr");
    start_app();
    for (int i = 0; i < 3; ++i)
        tap("Equal");
    // Three Equal steps from the default reach 1.3, and all three are sent to the card, though
    // none reaches the disk.
    EXPECT_EQ(state->settings.get().scale, 1.3);
    EXPECT_EQ(app.events_named("settings").size(), 3u);
    EXPECT_FALSE(fs::exists(data / "settings.json"));

    // Said once, on the card, on standard error and in the journal, with why.
    auto told = app.events_named("settings_unsaved");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].target, "answer");
    EXPECT_EQ(told[0].payload, (json { { "reason", "full" }, { "error", "No space left on device" } }));
    // The error names the .tmp file, so a save writes a temporary file first; on a full disk the
    // final settings.json never appears.
    EXPECT_EQ(count_of(err.text(), "[settings] cannot write " + (data / "settings.json.tmp").string() + ": No space left on device"), 1u)
        << err.text();
    auto errors = journal_of("error");
    EXPECT_EQ(std::count_if(errors.begin(), errors.end(), [](json const& r) { return r["scope"] == "settings"; }), 1);

    // Written once the disk has room again, without another change.
    disk.make_room();
    // The file appears after make_room with no further tap, so the unsaved settings are written
    // again later on their own.
    ASSERT_TRUE(eventually([&] { return fs::exists(data / "settings.json"); }, 20s)) << err.text();
    EXPECT_THAT(test_support::read_text(data / "settings.json"), HasSubstr("\"scale\": 1.3"));
    EXPECT_EQ(app.events_named("settings_unsaved").size(), 1u);
    // The card, told they were not saved, hears that they are, once.
    ASSERT_TRUE(eventually([&] { return !app.events_named("settings_saved").empty(); }, 10s));
    EXPECT_EQ(app.events_named("settings_saved").at(0).target, "answer");
    tap("Equal");
    EXPECT_THAT(test_support::read_text(data / "settings.json"), HasSubstr("\"scale\": 1.4"));
    // A later successful save sends no second settings_saved; that event answers only the earlier
    // settings_unsaved.
    EXPECT_EQ(app.events_named("settings_saved").size(), 1u);
}

TEST_F(Shortcuts, ThinkModeFlipsSavesJournalsAndAnnouncesItself)
{
    start_app();
    tap("KeyT");
    EXPECT_TRUE(state->settings.get().think_mode);
    EXPECT_THAT(test_support::read_text(dir / "settings.json"), HasSubstr("\"think_mode\": true"));
    tap("KeyT");
    EXPECT_FALSE(state->settings.get().think_mode);

    auto records = journal_of("settings");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["thinkMode"], true);
    // A think-mode record carries thinkMode and no scale.
    EXPECT_FALSE(records[0].contains("scale"));
    EXPECT_EQ(records[1]["thinkMode"], false);
    auto sent = app.events_named("settings");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].payload["thinkMode"], true);
    // Each change is announced in the wisp, the second notice replacing the first.
    auto notices = app.events_named("wisp");
    std::vector<std::string> hints;
    for (auto const& e : notices)
        if (e.payload["hint"].is_string())
            hints.push_back(e.payload["hint"]);
    EXPECT_THAT(hints, ElementsAre(hotkeys::k_think_on, hotkeys::k_think_off));
    // The wisp keeps the last hint, the off notice, and stays visible.
    EXPECT_EQ(state->wisp.get().hint, std::optional<std::string>(hotkeys::k_think_off));
    EXPECT_TRUE(state->wisp.get().visible);
    EXPECT_TRUE(pending_actions().empty());
}

TEST_F(Shortcuts, SettingsBringsUpAHiddenCardOrRebuildsAMissingOneAndTogglesThePanel)
{
    start_app();
    tap("KeyA");
    ASSERT_FALSE(card_visible());

    tap("KeyS");
    EXPECT_TRUE(card_visible());
    // Shown again by the settings shortcut, the card still does not take the focus.
    EXPECT_FALSE(app.record("answer")->focused) << "the card does not take the focus";
    auto native = fakes.native_window->state(app.window("answer"));
    ASSERT_TRUE(native);
    EXPECT_FALSE(native->ignores_mouse_events) << "the card takes the pointer at once";
    auto toggles = app.events_named("settings_toggle");
    ASSERT_EQ(toggles.size(), 1u);
    EXPECT_EQ(toggles[0].target, "answer");
    EXPECT_EQ(toggles[0].payload, (json { { "toggle", true } }));

    // The card is gone: it is built again and the panel still toggles.
    app.call_on_main([&] { (void)app.window("answer")->close(); }).get();
    app.drain();
    ASSERT_FALSE(app.window("answer"));
    // With the card gone, KeyS builds it again and still sends a second toggle.
    tap("KeyS");
    EXPECT_TRUE(app.window("answer"));
    EXPECT_EQ(app.events_named("settings_toggle").size(), 2u);
}

TEST_F(Shortcuts, TypedQuestionHideAllNewChatAndSessionHandOverToTheirOwners)
{
    start_app();

    tap("KeyI");
    EXPECT_TRUE(state->overlays->interactive.load());
    auto manual = app.events_named("manual");
    ASSERT_EQ(manual.size(), 1u);
    // The manual event carries no target.
    EXPECT_FALSE(manual[0].target);
    EXPECT_EQ(manual[0].payload, (json { { "active", true } }));

    tap("KeyL");
    auto prompts = app.events_named("session_prompt");
    ASSERT_EQ(prompts.size(), 1u);
    // Nothing is running, so the session shortcut offers "start".
    EXPECT_EQ(prompts[0].payload["action"], "start");

    // A chat entry is pushed first so KeyN has something to clear; it empties the chat, journals
    // chat_new and sends one chat event.
    state::chat_push(state->chat, "user", "hello");
    tap("KeyN");
    EXPECT_TRUE(state->chat.get().empty());
    ASSERT_EQ(journal_of("chat_new").size(), 1u);
    EXPECT_EQ(app.events_named("chat").size(), 1u);

    state->wisp.with([](wisp::WispState& w) { w.visible = true; });
    // KeyX hides both the card and the wisp, which was made visible just before.
    tap("KeyX");
    EXPECT_FALSE(card_visible());
    EXPECT_FALSE(state->wisp.get().visible);
    EXPECT_TRUE(pending_actions().empty());
}

TEST_F(Shortcuts, AFixtureThatCannotStartIsShownAndLeavesListeningOff)
{
    // A file that is not a recording makes the fixture fail when KeyF starts it.
    test_support::write_text(dir / "bad.wav", "this is not a recording");
    env.push_back(std::make_unique<ScopedEnv>("LUMENFOLD_FIXTURE", (dir / "bad.wav").string()));
    StderrFile err(dir / "stderr.txt");
    start_app();

    tap("KeyF");
    ASSERT_TRUE(app.wait_event("answer", 10s));
    auto shown = app.events_named("answer");
    EXPECT_EQ(shown[0].payload["phase"], "error");
    std::string message = shown[0].payload["error"];
    EXPECT_FALSE(message.empty());
    // The same message goes to the card as an error and to stderr behind "[fixture] ".
    EXPECT_THAT(err.text(), HasSubstr("[fixture] " + message + "\n"));
    EXPECT_FALSE(state->listening.load());
    EXPECT_TRUE(journal_of("session_audio").empty());

    // Nothing runs, so the session shortcut offers to start.
    tap("KeyL");
    EXPECT_EQ(app.events_named("session_prompt").at(0).payload["action"], "start");
}

TEST_F(Shortcuts, TheFixtureShortcutPlaysTheRecordingAndListens)
{
    // A recording of silent samples, enough for the fixture to start and the app to report that it
    // is listening.
    std::vector<std::int16_t> quiet(16000 * 3);
    test_support::write_text(dir / "fixture.wav", test_support::pcm16_wav(quiet));
    env.push_back(std::make_unique<ScopedEnv>("LUMENFOLD_FIXTURE", (dir / "fixture.wav").string()));
    start_app();

    tap("KeyF");
    ASSERT_TRUE(eventually([&] { return !journal_of("session_audio").empty(); }));
    EXPECT_EQ(journal_of("session_audio")[0]["source"], "fixture");
    ASSERT_TRUE(eventually([&] { return state->listening.load(); }));
    // Stop the playback, and its speech worker, before the test ends.
    ASSERT_TRUE(app.invoke_wait("answer", "stop_listening"));
    ASSERT_TRUE(eventually([&] {
        auto worker = state->stt_task.get();
        return !worker || worker->is_finished();
    }));
}

TEST_F(Shortcuts, TheScreenShortcutsStartTheirTasks)
{
    // A helper whose screenshot fails: both screen readings end in their failure, visibly.
    env.push_back(std::make_unique<ScopedEnv>("LUMENFOLD_AUDIO_HELPER", FAKE_AUDIO_PATH));
    env.push_back(std::make_unique<ScopedEnv>("FAKE_AUDIO_SHOT", (dir / "missing.png").string()));
    // The features above this one reach it through the state's links; their shortcuts call whatever
    // link the state holds.
    std::vector<std::string> called;
    // The links are changed before start, so KeyK and KeyY call these recorders in place of the
    // state's default links.
    change_links = [&](state::Links& links) {
        links.diag_window = [&](shell::Shell&, state::SharedState const&) { called.push_back("diag"); };
        links.permission_request = [&](shell::Shell&, state::SharedState const&) { called.push_back("permissions"); };
    };
    start_app();

    tap("KeyJ");
    auto started = journal_of("help_start");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["via"], "hotkey");
    ASSERT_TRUE(eventually([&] { return !journal_of("help_failed").empty(); }));
    // The screenshot path points at a file that does not exist, so the help request fails with
    // this message and the card shows the error phase.
    EXPECT_EQ(journal_of("help_failed")[0]["error"], "Screen capture failed — grant Screen Recording, then retry.");
    ASSERT_TRUE(eventually([&] { return !app.events_named("answer").empty(); }));
    EXPECT_EQ(app.events_named("answer").back().payload["phase"], "error");

    tap("KeyP");
    ASSERT_TRUE(eventually([&] { return !journal_of("problem_pin_failed").empty(); }));
    // The pin also fails, and no problem is pinned.
    EXPECT_FALSE(state->pinned_problem.get());

    // Nothing asked yet: the deeper answer beats its worker and finds nothing to deepen.
    tap("KeyE");
    auto llm_worker = state->health->worker("llm");
    ASSERT_TRUE(llm_worker);
    // KeyE beats the llm worker's health entry even though nothing was asked, and journals no
    // answer_deep.
    EXPECT_GT(llm_worker->last_beat_ms, 0u);
    EXPECT_TRUE(journal_of("answer_deep").empty());

    tap("KeyK");
    tap("KeyY");
    EXPECT_THAT(called, ElementsAre("diag", "permissions"));
    EXPECT_TRUE(pending_actions().empty());
}

TEST_F(Shortcuts, TheDiagnosticsAndPermissionShortcutsCallTheApplicationsLinks)
{
    start_app();
    tap("KeyK");
    tap("KeyY");
    // With the default links, KeyK opens a "diag" window.
    EXPECT_TRUE(app.window("diag")) << "⌃⌥K opens the diagnostics window";
    auto requests = app.events_named("permissions");
    ASSERT_EQ(requests.size(), 1u);
    // The permissions event has no target.
    EXPECT_FALSE(requests[0].target);
    EXPECT_EQ(requests[0].payload, (json { { "request", true } })) << "⌃⌥Y asks the card to request the permissions";
    EXPECT_TRUE(pending_actions().empty());
}

TEST_F(Shortcuts, AShortcutWhoseLinkIsEmptyJournalsThatItWaitsAndDoesNothingElse)
{
    // With both links empty, KeyK and KeyY only journal a hotkey_pending record each, in the order
    // pressed.
    change_links = [](state::Links& links) {
        links.diag_window = nullptr;
        links.permission_request = nullptr;
    };
    start_app();
    tap("KeyK");
    tap("KeyY");
    EXPECT_FALSE(app.window("diag"));
    EXPECT_TRUE(app.events_named("permissions").empty());
    EXPECT_THAT(pending_actions(), ElementsAre("diag_window", "permissions_request"));
}

TEST_F(Shortcuts, EscapeIsBoundOnlyBetweenEnableAndDisableAndIsNotTraced)
{
    ScopedEnv on("LUMENFOLD_DIAG", "1");
    ASSERT_TRUE(state->diag->start(dir.path(), "0.2.0"));
    StderrFile err(dir / "stderr.txt");
    start_app();
    shell::Shortcut esc { shell::Modifier::None, "Escape" };

    state->wisp.with([](wisp::WispState& w) { w.visible = true; });
    app.call_on_main([&] { wisp::enable_escape(app, state); }).get();
    EXPECT_TRUE(app.is_registered(esc));
    // Shown again without a hide (the wisp moved): it keeps the binding it holds.
    app.call_on_main([&] { wisp::enable_escape(app, state); }).get();
    EXPECT_TRUE(app.is_registered(esc));
    app.press(esc);
    app.release(esc);
    app.drain();
    // Escape hides the wisp and unregisters itself.
    EXPECT_FALSE(state->wisp.get().visible);
    EXPECT_FALSE(app.is_registered(esc));

    // A hide with nothing bound (a new wisp hides the one before) changes nothing.
    app.call_on_main([&] { wisp::disable_escape(app); }).get();
    EXPECT_FALSE(app.is_registered(esc));
    EXPECT_THAT(err.text(), ::testing::Not(HasSubstr("[hotkeys]")));

    // A binding the desktop refuses is reported.
    app.fail_grab(esc, "another program already uses it");
    app.call_on_main([&] { wisp::enable_escape(app, state); }).get();
    EXPECT_FALSE(app.is_registered(esc));
    EXPECT_THAT(err.text(), HasSubstr("[hotkeys] escape register: another program already uses it"));

    state->diag->flush();
    // No diag record has kind "hotkey", so the Escape presses above were not traced.
    for (auto const& line : test_support::read_lines(dir / "diag.jsonl"))
        EXPECT_NE(json::parse(line)["kind"], "hotkey") << line;
}

TEST_F(Shortcuts, TheConflictTestOnANormalStartFindsTheWispShortcutTaken)
{
    // With this variable set, the start runs the conflict test once, and it journals that the
    // tested combination was detected as taken.
    env.push_back(std::make_unique<ScopedEnv>("LUMENFOLD_HOTKEY_CONFLICT", "1"));
    start_app();
    auto records = journal_of("hotkey_conflict_test");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["detected"], true);
    // The wisp shortcut keeps its own action.
    tap("KeyG");
    EXPECT_TRUE(eventually([&] { return !journal_of("wisp_trigger").empty(); }));
}
