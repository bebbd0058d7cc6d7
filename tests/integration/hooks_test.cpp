// The environment-driven test hooks: which switch values count, the conflict test against the shell's
// shortcut table, the auto-fixture session through the fake relay, one session for two starting hooks,
// the share probe with and without its control window, and the wisp hooks' call order.
#include "core_app_fixture.hpp"

#include "listening/audio.hpp"
#include "app/hooks.hpp"
#include "relay/fake_relay.hpp"
#include "test_support/block_on.hpp"
#include "test_support/eventually.hpp"
#include "test_support/manual_clock.hpp"
#include "test_support/stderr_file.hpp"

#include <gmock/gmock.h>

#include <thread>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

using namespace core_test;
using test_support::ScopedEnv;
using test_support::StderrFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

using test_support::eventually;

// A 16 kHz mono 16-bit WAV of a quiet tone, long enough for the relay's scripted line.
std::string short_wav(std::size_t samples)
{
    std::vector<std::int16_t> tone(samples);
    for (std::size_t i = 0; i < samples; ++i)
        tone[i] = std::int16_t((i % 40) * 50 - 1000);
    return test_support::pcm16_wav(tone);
}

shell::Shortcut control_option_g() { return shell::Shortcut::parse("Control+Alt+KeyG").value(); }

// Every switch the hooks read, unset unless a test sets it.
struct HookEnv {
    std::vector<std::unique_ptr<ScopedEnv>> vars;
    HookEnv()
    {
        for (char const* name : { "LUMENFOLD_HOTKEY_CONFLICT", "LUMENFOLD_AUTOFIXTURE", "LUMENFOLD_SELFCHECK_WISP", "LUMENFOLD_SHARE_PROBE",
                 "LUMENFOLD_AUTOLISTEN", "LUMENFOLD_SELFCHECK_CYCLES", "LUMENFOLD_SELFCHECK_DELAY_MS", "LUMENFOLD_FIXTURE", "LUMENFOLD_FIXTURE_LOOP",
                 "LUMENFOLD_MOCK", "LUMENFOLD_AUDIO_HELPER" })
            vars.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
    void set(std::string const& name, std::string const& value) { vars.push_back(std::make_unique<ScopedEnv>(name, value)); }
};

// Records the wisp calls the hooks make, in order.
struct WispLog {
    std::mutex mutex;
    std::vector<std::string> calls;

    // Makes the state's wisp links record into this log.
    void link(state::Links& links)
    {
        links.wisp_trigger = [this](shell::Shell&, state::SharedState, bool automatic) -> runtime::Task<void> {
            push(automatic ? "trigger auto" : "trigger manual");
            co_return;
        };
        links.wisp_hide = [this](shell::Shell&, state::SharedState) { push("hide"); };
    }
    void push(std::string s)
    {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(s));
    }
    std::vector<std::string> get()
    {
        std::lock_guard lock(mutex);
        return calls;
    }
    void clear()
    {
        std::lock_guard lock(mutex);
        calls.clear();
    }
};

class Hooks : public CoreApp {
protected:
    void SetUp() override
    {
        CoreApp::SetUp();
        auto& t = state->timings.hooks;
        t.wisp_delay = 50ms;
        // The probe paints and shows at once, then keeps the card up until the test moves its clock.
        t.probe_start = 0ms;
        t.probe_step = 0ms;
        t.probe_show = 150ms;
        t.clock = probe_clock;
        t.cycle_shown = 10ms;
        t.cycle_gap = 5ms;
        state->timings.audio.fixture_tail = 200ms;
        state->config.project_dir = dir / "project";
        state->config.proxy_base = relay->base_url();
        state->config.proxy_token = relay->token();
    }

    void TearDown() override
    {
        // Capture, speech and question detection end with their generations, before the shell goes.
        state->question_gen.fetch_add(1);
        state->capture_gen.fetch_add(1);
        test_support::block_on_for(audio::stop_capture(app, state));
        if (auto t = state->stt_task.get())
            t->wait_for(10s);
        // A feeder whose handle another start replaced may be past its last generation check, about to
        // report "idle" through the shell; CoreApp's TearDown waits for it with every other task before
        // the shell goes.
        if (auto t = state->capture_task.get())
            t->wait_for(10s);
        CoreApp::TearDown();
    }

    void run_hooks(hooks::Switches s)
    {
        app.call_on_main([&] { hooks::start(app, state, s); }).get();
    }

    std::vector<std::string> probe_events()
    {
        std::vector<std::string> out;
        for (auto const& e : app.events_named("share_probe"))
            out.push_back(e.payload.dump());
        return out;
    }

    std::vector<std::string> probe_phases()
    {
        std::vector<std::string> out;
        for (auto const& r : journal_of("share_probe"))
            out.push_back(r["phase"]);
        return out;
    }

    std::unique_ptr<fake_relay::FakeRelay> relay = fake_relay::FakeRelay::create().value();
    std::shared_ptr<test_support::ManualClock> probe_clock = std::make_shared<test_support::ManualClock>();
    HookEnv env;
};

}

TEST(HookSwitches, OnlyTheExactValueOneSwitchesAHookOn)
{
    HookEnv env;
    for (std::string value : { "true", "yes", "01", "1 ", " 1", "", "2" }) {
        SCOPED_TRACE("[" + value + "]");
        ScopedEnv a("LUMENFOLD_AUTOFIXTURE", value);
        ScopedEnv b("LUMENFOLD_SHARE_PROBE", value);
        ScopedEnv c("LUMENFOLD_HOTKEY_CONFLICT", value);
        auto s = hooks::Switches::from_env();
        EXPECT_FALSE(s.autofixture || s.share_probe || s.hotkey_conflict);
    }
    ScopedEnv a("LUMENFOLD_AUTOLISTEN", "1");
    ScopedEnv b("LUMENFOLD_SELFCHECK_WISP", "1");
    auto s = hooks::Switches::from_env();
    EXPECT_TRUE(s.autolisten && s.selfcheck_wisp);
    EXPECT_FALSE(s.autofixture || s.share_probe || s.hotkey_conflict || s.cycles);
}

TEST(HookSwitches, CyclesTakeAnUnsigned32BitDecimalWithAnOptionalPlus)
{
    struct Case {
        std::optional<std::string> text;
        std::optional<std::uint32_t> cycles;
    };
    for (auto const& [text, cycles] : std::vector<Case> {
             { "0", 0u }, { "+3", 3u }, { "007", 7u }, { "4294967295", 4294967295u },
             { "-1", {} }, { "3.0", {} }, { "", {} }, { "+", {} }, { "++3", {} }, { " 3", {} }, { "3 ", {} },
             { "4294967296", {} }, { "99999999999", {} }, { "99999999999999999999999", {} }, { std::nullopt, {} } }) {
        SCOPED_TRACE(text.value_or("<unset>"));
        EXPECT_EQ(hooks::parse_cycles(text), cycles);
    }
}

TEST_F(Hooks, TheConflictTestCountsEveryRefusalOfASecondGrabOfControlOptionG)
{
    start_plain();
    auto g = control_option_g();
    auto test = [&] { return app.call_on_main([&] { return hooks::hotkey_conflict_test(app, *state); }).get(); };

    // Free: the grab succeeds and stays, with no action when pressed.
    EXPECT_FALSE(test());
    EXPECT_TRUE(app.is_registered(g));
    app.press(g);
    app.drain();
    // Held by this process already: refused.
    EXPECT_TRUE(test());
    // The display refuses the grab.
    ASSERT_TRUE(app.call_on_main([&] { return app.unregister_shortcut(g); }).get());
    app.fail_grab(g, "BadAccess");
    EXPECT_TRUE(test());

    std::vector<bool> detected;
    for (auto const& r : journal_of("hotkey_conflict_test"))
        detected.push_back(r["detected"].get<bool>());
    EXPECT_THAT(detected, ElementsAre(false, true, true));
}

TEST_F(Hooks, TheSetupHookHandsTheConflictToTheSelfCheckReport)
{
    env.set("LUMENFOLD_HOTKEY_CONFLICT", "1");
    env.set("LUMENFOLD_SELFCHECK_DELAY_MS", "50");
    ScopedEnv on("LUMENFOLD_SELFCHECK", "1");
    app.fail_grab(control_option_g(), "BadAccess");
    start_with_setup();
    ASSERT_TRUE(setup_result && *setup_result);
    ASSERT_TRUE(app.wait_exit(20s));

    json report = json::parse(test_support::read_text(dir / "selfcheck.json"), nullptr, false);
    EXPECT_EQ(report["hotkeyConflictDetected"], true);
    ASSERT_EQ(journal_of("hotkey_conflict_test").size(), 1u);
}

TEST_F(Hooks, AutoFixtureStartsASessionAndPlaysTheRecordingThroughTheRelay)
{
    test_support::write_text(dir / "short.wav", short_wav(16000));
    env.set("LUMENFOLD_FIXTURE", (dir / "short.wav").string());
    env.set("LUMENFOLD_AUTOFIXTURE", "1");
    // Not a question: nothing is asked, so no answer outlives the test.
    relay->script_stt({ { .at = 0.5, .text = "Sure. Last year I led the move of our billing service.", .is_final = true, .speech_final = true } });

    std::uint64_t before = util::now_ms();
    start_with_setup();
    ASSERT_TRUE(setup_result && *setup_result);

    auto started = journal_of("session.start");
    ASSERT_EQ(started.size(), 1u) << "the session starts inside the setup hook";
    EXPECT_GE(started[0]["at"].get<std::uint64_t>(), before);
    EXPECT_EQ(state->session.get(), started[0]["at"].get<std::uint64_t>());

    ASSERT_TRUE(eventually([&] { return !journal_of("transcript_final").empty(); })) << "the fixture reached the relay and came back as a line";
    EXPECT_EQ(journal_of("transcript_final")[0]["text"], "Sure. Last year I led the move of our billing service.");
    EXPECT_EQ(journal_of("session_audio").at(0)["source"], "fixture");
}

TEST_F(Hooks, AFixtureThatCannotStartIsPrintedAndTheSessionStays)
{
    env.set("LUMENFOLD_AUTOFIXTURE", "1");
    std::string line = "[autofixture] fixture not found under " + (dir / "project" / "fixtures").string() + "\n";
    // Neither the project nor the working directory holds a fixture.
    auto cwd = fs::current_path();
    fs::current_path(dir.path());
    bool printed = false;
    {
        StderrFile err(dir / "stderr.txt");
        start_with_setup();
        printed = eventually([&] { return err.text().find(line) != std::string::npos; });
    }
    fs::current_path(cwd);
    ASSERT_TRUE(printed) << test_support::read_text(dir / "stderr.txt");

    EXPECT_EQ(journal_of("session.start").size(), 1u);
    EXPECT_TRUE(state->session.get().has_value());
    EXPECT_FALSE(state->listening.load());
}

TEST_F(Hooks, AutoFixtureAndAutoListenShareOneSession)
{
    test_support::write_text(dir / "short.wav", short_wav(3200));
    env.set("LUMENFOLD_FIXTURE", (dir / "short.wav").string());
    env.set("LUMENFOLD_AUDIO_HELPER", (dir / "no-helper").string());
    env.set("LUMENFOLD_AUTOFIXTURE", "1");
    env.set("LUMENFOLD_AUTOLISTEN", "1");
    start_with_setup();
    ASSERT_TRUE(setup_result && *setup_result);

    // Each hook starts capture once: two generations at least, whatever the order they ran in.
    ASSERT_TRUE(eventually([&] { return state->capture_gen.load() >= 2; }));
    auto started = journal_of("session.start");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(state->session.get(), started[0]["at"].get<std::uint64_t>());
}

TEST_F(Hooks, TheShareProbePaintsTheControlWindowAndShowsTheCardForAWhile)
{
    start_plain();
    ASSERT_TRUE(app.call_on_main([&] { return app.window("answer")->hide(); }).get());
    run_hooks({ .share_probe = true });

    auto ctl = app.record("share-ctl");
    ASSERT_TRUE(ctl);
    EXPECT_EQ(ctl->config.page, "index.html");
    EXPECT_EQ(ctl->config.title, "Orvenna control");
    EXPECT_EQ(ctl->config.size.width, 220);
    EXPECT_EQ(ctl->config.size.height, 120);
    ASSERT_TRUE(ctl->config.position);
    EXPECT_EQ(ctl->config.position->x, 40);
    EXPECT_EQ(ctl->config.position->y, 40);
    EXPECT_FALSE(ctl->config.resizable || ctl->config.visible || ctl->config.decorations || ctl->config.focused || ctl->config.content_protected);
    EXPECT_TRUE(ctl->config.always_on_top);

    // While the card is shown the page is told "on", and the control window shows the colour. The
    // windows change on the main thread, after the probe has gone on.
    ASSERT_TRUE(eventually([&] { return probe_phases().size() == 1; }));
    EXPECT_TRUE(eventually([&] { return app.record("answer")->visible; }));
    EXPECT_THAT(probe_events(), ElementsAre(R"({"on":true})"));
    EXPECT_TRUE(eventually([&] {
        ctl = app.record("share-ctl");
        return ctl && ctl->visible && ctl->scripts.size() >= 4;
    }));
    EXPECT_EQ(ctl->scripts, std::vector<std::string>(4, std::string(hooks::k_probe_script)));

    // The card stays up for the whole of its time and not a moment longer.
    ASSERT_TRUE(eventually([&] { return probe_clock->sleeping() == 1; }));
    probe_clock->advance(state->timings.hooks.probe_show - 1ms);
    EXPECT_EQ(probe_clock->sleeping(), 1u);
    EXPECT_TRUE(app.record("answer")->visible);
    probe_clock->advance(1ms);
    ASSERT_TRUE(eventually([&] { return probe_phases().size() == 2; }));
    EXPECT_THAT(probe_phases(), ElementsAre("show", "hide"));
    EXPECT_THAT(probe_events(), ElementsAre(R"({"on":true})", R"({"on":false})"));
    EXPECT_TRUE(eventually([&] { return !app.record("answer")->visible; }));
    EXPECT_TRUE(eventually([&] { return !app.window("share-ctl"); }));
}

TEST_F(Hooks, TheShareProbeRunsWithoutItsControlWindow)
{
    start_plain();
    app.fail_next_build("share-ctl", "no room");
    {
        StderrFile err(dir / "stderr.txt");
        run_hooks({ .share_probe = true });
        EXPECT_EQ(err.text(), "[share-probe] control window: no room\n");
    }

    // The card is brought up on the main thread; the hide must not overtake it.
    ASSERT_TRUE(eventually([&] { return probe_clock->sleeping() == 1 && app.record("answer")->visible; }));
    probe_clock->advance(state->timings.hooks.probe_show);
    ASSERT_TRUE(eventually([&] { return probe_phases().size() == 2; }));
    EXPECT_THAT(probe_phases(), ElementsAre("show", "hide"));
    EXPECT_THAT(probe_events(), ElementsAre(R"({"on":true})", R"({"on":false})"));
    EXPECT_TRUE(eventually([&] { return !app.record("answer")->visible; }));
}

TEST_F(Hooks, WispHooksTriggerByHandAndCycleTriggerThenHide)
{
    WispLog log;
    log.link(state->links);
    start_plain();
    run_hooks({ .cycles = 3 });
    ASSERT_TRUE(eventually([&] { return log.get().size() == 6; }));
    // Once the hooks' tasks have ended, no further call can come.
    ASSERT_TRUE(tasks_ended());
    EXPECT_THAT(log.get(), ElementsAre("trigger manual", "hide", "trigger manual", "hide", "trigger manual", "hide"));

    log.clear();
    run_hooks({ .selfcheck_wisp = true, .cycles = 0 });
    ASSERT_TRUE(eventually([&] { return log.get().size() == 1; }));
    ASSERT_TRUE(tasks_ended());
    EXPECT_THAT(log.get(), ElementsAre("trigger manual"));
}

TEST_F(Hooks, WispHooksWithoutTheWispLinksDoNothing)
{
    start_plain();
    run_hooks({ .selfcheck_wisp = true, .cycles = 2 });
    ASSERT_TRUE(tasks_ended());
    // No fault either: a guarded one-off task becomes a worker only when it faults.
    EXPECT_FALSE(state->health->worker("hooks"));
    EXPECT_TRUE(journal_of("wisp_trigger").empty());
    EXPECT_TRUE(app.events_named("wisp").empty());
}
