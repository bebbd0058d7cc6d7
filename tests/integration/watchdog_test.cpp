// The health watchdog, one cycle at a time with clocks the test sets.
#include "core_app_fixture.hpp"
#include "app/watchdog.hpp"
#include "listening/audio.hpp"
#include "test_support/block_on.hpp"

#include <gmock/gmock.h>

using namespace core_test;
using Instant = std::chrono::steady_clock::time_point;

namespace {

class Watchdog : public CoreApp {
protected:
    void SetUp() override
    {
        CoreApp::SetUp();
        app.set_primary_monitor(shell::Monitor { {}, { 2880, 1800 }, 2.0 });
        state->links.restart_capture = [this](shell::Shell&, state::SharedState, std::string const& mode) { restarted.push_back(mode); };
        state->links.wisp_hide = [this](shell::Shell&, state::SharedState) { ++wisp_hides; };
        start_plain();
    }

    watchdog::Watchdog make() { return watchdog::Watchdog(app, state, k_wall0, k_mono0); }

    // Runs one cycle on the main thread, where window work belongs.
    void cycle(watchdog::Watchdog& dog, std::uint64_t wall, Instant mono)
    {
        auto done = app.call_on_main([&] { dog.cycle(wall, mono); });
        ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
        done.get();
        app.drain();
    }

    std::size_t lines_with(std::string const& text)
    {
        std::size_t n = 0;
        for (auto const& l : health_log())
            n += l.find(text) != std::string::npos;
        return n;
    }

    static constexpr std::uint64_t k_wall0 = 1'700'000'000'000;
    Instant const k_mono0 = std::chrono::steady_clock::now();
    std::vector<std::string> restarted;
    int wisp_hides { 0 };
};

}

TEST_F(Watchdog, AGapOfMoreThanFiveSecondsIsAWake)
{
    auto dog = make();
    cycle(dog, k_wall0 + 5000, k_mono0 + 1s);
    EXPECT_EQ(lines_with(" info wake_detected {}"), 0u);
    EXPECT_TRUE(journal_of("wake").empty());

    cycle(dog, k_wall0 + 5000 + 5001, k_mono0 + 2s);
    EXPECT_EQ(lines_with(" info wake_detected {}"), 1u);
    EXPECT_EQ(journal_of("wake").size(), 1u);
    EXPECT_EQ(wisp_hides, 1);
    // Not listening: nothing to restart.
    EXPECT_TRUE(restarted.empty());

    // A clock that went backwards is no wake.
    cycle(dog, k_wall0, k_mono0 + 3s);
    EXPECT_EQ(lines_with("wake_detected"), 1u);
}

TEST_F(Watchdog, AWakeRestartsLiveCaptureInTheModeAskedForButNotTheFixture)
{
    struct Case {
        std::string shown;
        std::string requested;
        bool listening;
        std::vector<std::string> restarted;
    };
    std::vector<Case> cases {
        { "mic", "mic", true, { "mic" } },
        { "mix", "mix", true, { "mix" } },
        { "system", "system", true, { "system" } },
        // A mix capture showing the one source it has left is restarted in mix, to take both again.
        { "system", "mix", true, { "mix" } },
        { "mic", "mix", true, { "mix" } },
        { "fixture", "idle", true, {} },
        { "manual", "idle", true, {} },
        { "mic", "mic", false, {} },
    };
    for (auto const& c : cases) {
        restarted.clear();
        state->audio_mode.set(c.shown);
        state->requested_mode.set(c.requested);
        state->listening = c.listening;
        auto dog = make();
        cycle(dog, k_wall0 + 6000, k_mono0 + 1s);
        EXPECT_EQ(restarted, c.restarted) << c.shown << " asked " << c.requested << " listening=" << c.listening;
    }
}

// What a user meets: a mix capture that came back with the computer's sound alone, then the computer
// sleeps. The wake restarts it in mix, not in the one source it happened to have.
TEST_F(Watchdog, AWakeAfterAMixCaptureFellBackToOneSourceAsksForMixAgain)
{
    test_support::ScopedEnv helper("LUMENFOLD_AUDIO_HELPER", FAKE_AUDIO_PATH);
    test_support::ScopedEnv no_mic("FAKE_AUDIO_STDERR", "no microphone input available");
    ASSERT_TRUE(test_support::block_on_for(audio::start_live(app, state, "mix")));
    ASSERT_TRUE(test_support::eventually([&] { return state->audio_mode.get() == "system" && state->listening.load(); }, 10s))
        << state->audio_mode.get();

    auto dog = make();
    cycle(dog, k_wall0 + 6000, k_mono0 + 1s);
    EXPECT_EQ(restarted, (std::vector<std::string> { "mix" }));
    test_support::block_on_for(audio::stop_capture(app, state));
}

TEST_F(Watchdog, DisplayChangesAreNoticedAfterTheFirstReading)
{
    auto dog = make();
    cycle(dog, k_wall0 + 1000, k_mono0 + 1s); // first reading only records
    EXPECT_EQ(lines_with("display_changed"), 0u);

    app.set_primary_monitor(shell::Monitor { {}, { 2880, 1800 }, 2.005 });
    cycle(dog, k_wall0 + 2000, k_mono0 + 2s);
    EXPECT_EQ(lines_with("display_changed"), 0u);

    app.set_primary_monitor(shell::Monitor { {}, { 2880, 1800 }, 2.02 });
    cycle(dog, k_wall0 + 3000, k_mono0 + 3s);
    EXPECT_EQ(lines_with(R"( info display_changed {"scale":2.02,"width":2880})"), 1u);
    auto records = journal_of("display_change");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["width"], 2880);
    EXPECT_EQ(wisp_hides, 1);

    app.set_primary_monitor(shell::Monitor { {}, { 1920, 1080 }, 2.02 });
    cycle(dog, k_wall0 + 4000, k_mono0 + 4s);
    EXPECT_EQ(lines_with("display_changed"), 2u);

    // No monitor: the check is skipped and nothing is forgotten.
    app.set_primary_monitor(std::nullopt);
    cycle(dog, k_wall0 + 5000, k_mono0 + 5s);
    app.set_primary_monitor(shell::Monitor { {}, { 1920, 1080 }, 2.02 });
    cycle(dog, k_wall0 + 6000, k_mono0 + 6s);
    EXPECT_EQ(lines_with("display_changed"), 2u);
}

TEST_F(Watchdog, AMissingAnswerWindowIsRecreatedWithItsRecords)
{
    auto dog = make();
    ASSERT_TRUE(app.window("answer")->close());
    cycle(dog, k_wall0 + 1000, k_mono0 + 1s);

    ASSERT_TRUE(app.window("answer"));
    auto record = app.record("answer");
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->visible);
    EXPECT_EQ(journal_of("overlay_recreate").size(), 1u);
    EXPECT_EQ(journal_of("overlay_recreate")[0]["label"], "answer");
    EXPECT_EQ(lines_with(R"( warn overlay {"error":"answer window missing; recreating"})"), 1u);
    EXPECT_EQ(lines_with(R"( info overlay_recreated {"label":"answer"})"), 1u);
    auto overlay = state->health->worker("overlay");
    ASSERT_TRUE(overlay);
    EXPECT_EQ(overlay->restarts, 1u);
    EXPECT_EQ(overlay->last_error, "answer window missing; recreating");

    // The next refresh, five seconds after the last, clears the error; the window stays.
    cycle(dog, k_wall0 + 2000, k_mono0 + 5s);
    EXPECT_EQ(state->health->worker("overlay")->last_error, std::nullopt);
    EXPECT_EQ(journal_of("overlay_recreate").size(), 1u);
}

TEST_F(Watchdog, AWispThatCannotBeRebuiltIsTriedAgainEveryCycle)
{
    auto dog = make();
    ASSERT_TRUE(app.window("wisp")->close());
    app.fail_next_build("wisp", "no room");
    cycle(dog, k_wall0 + 1000, k_mono0 + 1s);
    EXPECT_FALSE(app.window("wisp"));
    EXPECT_EQ(lines_with("overlay_recreated"), 0u);
    EXPECT_EQ(state->health->worker("overlay")->restarts, 0u);

    cycle(dog, k_wall0 + 2000, k_mono0 + 2s);
    ASSERT_TRUE(app.window("wisp"));
    EXPECT_FALSE(app.record("wisp")->visible);
    EXPECT_EQ(journal_of("overlay_recreate").size(), 2u);
    EXPECT_EQ(state->health->worker("overlay")->restarts, 1u);
}

TEST_F(Watchdog, APageWhoseProcessWentIsInTheHealthUntilItIsShownAgain)
{
    auto dog = make();
    auto overlay_error = [&] {
        auto const snapshot = state->health->snapshot(*state).to_json();
        for (auto const& w : snapshot["workers"])
            if (w["name"] == "overlay")
                return w["lastError"];
        return json("no overlay worker");
    };
    cycle(dog, k_wall0 + 1000, k_mono0 + 1s);

    app.lose_page("answer", "the page's web process crashed or could not start; reloading the page");
    cycle(dog, k_wall0 + 2000, k_mono0 + 2s);
    EXPECT_EQ(overlay_error(), "answer page: the page's web process crashed or could not start; reloading the page");
    EXPECT_EQ(lines_with(R"( warn overlay {"error":"answer page: the page's web process crashed)"), 1u);

    // Still down at the next refresh: the word stays, and is not logged again.
    cycle(dog, k_wall0 + 7000, k_mono0 + 7s);
    EXPECT_EQ(overlay_error(), "answer page: the page's web process crashed or could not start; reloading the page");
    EXPECT_EQ(lines_with(" warn overlay "), 1u);

    // Shown again: the next refresh clears it.
    app.restore_page("answer");
    cycle(dog, k_wall0 + 12000, k_mono0 + 12s);
    EXPECT_EQ(overlay_error(), json());

    // A loss and a return between two cycles is still reported once, and cleared at the refresh after.
    app.lose_page("wisp", "the page's web process ran out of memory; reloading the page");
    app.restore_page("wisp");
    cycle(dog, k_wall0 + 13000, k_mono0 + 13s);
    EXPECT_EQ(overlay_error(), "wisp page: the page's web process ran out of memory; reloading the page");
    EXPECT_EQ(lines_with(" warn overlay "), 2u);
    cycle(dog, k_wall0 + 17000, k_mono0 + 17s);
    EXPECT_EQ(overlay_error(), json());
}

TEST_F(Watchdog, SilentWorkersAreStaleOnlyWhileListening)
{
    auto dog = make();
    cycle(dog, k_wall0 + 1000, k_mono0 + 1s);
    EXPECT_EQ(lines_with("worker_stale"), 0u);

    state->listening = true;
    state->health->beat("stt");
    cycle(dog, util::now_ms(), k_mono0 + 2s);
    EXPECT_EQ(lines_with(R"( warn worker_stale {"worker":"audio"})"), 1u);
    EXPECT_EQ(lines_with(R"({"worker":"stt"})"), 0u);

    // A failure refreshes the beat, so a failing worker is not stale.
    state->health->fail("audio", "helper ended");
    cycle(dog, util::now_ms(), k_mono0 + 3s);
    EXPECT_EQ(lines_with(R"({"worker":"audio"})"), 1u);

    cycle(dog, util::now_ms() + 5001, k_mono0 + 4s);
    EXPECT_EQ(lines_with(R"({"worker":"audio"})"), 2u);
    EXPECT_EQ(lines_with(R"({"worker":"stt"})"), 1u);
}

TEST_F(Watchdog, HealthGoesToThePagesWhenItSaysSomethingNew)
{
    auto dog = make();
    app.clear_events();
    int second = 0;
    auto cycles = [&](int n) {
        for (int i = 0; i < n; ++i) {
            ++second;
            cycle(dog, k_wall0 + std::uint64_t(second) * 1000, k_mono0 + std::chrono::seconds(second));
        }
    };
    // Looked at in the cycles at 1, 3 and 5 s: the first is sent; the others bring only new heartbeats
    // and a new memory figure, which wake no page.
    cycles(5);
    auto sent = app.events_named("health");
    ASSERT_EQ(sent.size(), 1u);
    auto const& payload = sent.back().payload;
    std::vector<std::string> keys;
    for (auto it = payload.begin(); it != payload.end(); ++it)
        keys.push_back(it.key());
    // The event form keeps the declared order of the snapshot (the recorded payload is parsed back,
    // so the check is on the names only).
    EXPECT_THAT(keys, ::testing::UnorderedElementsAre("workers", "reconnects", "droppedAudioMs", "llmFailures", "recoveredSessions",
                          "journalEnabled", "rssMb", "audioMode", "sttMode"));
    EXPECT_EQ(payload["workers"][0]["name"], "overlay");

    // Something new goes at the next look (7 s), not sooner; then nothing while nothing changes.
    state->health->fail("llm", "The model relay answered 502");
    cycles(1);
    EXPECT_EQ(app.events_named("health").size(), 1u);
    cycles(1);
    sent = app.events_named("health");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent.back().payload["workers"][0]["name"], "llm");
    EXPECT_EQ(sent.back().payload["workers"][0]["lastError"], "The model relay answered 502");
    cycles(4);
    EXPECT_EQ(app.events_named("health").size(), 2u);

    // A mended worker and a new capture mode are news as well.
    state->health->ok("llm");
    cycles(2);
    EXPECT_EQ(app.events_named("health").size(), 3u);
    state->audio_mode.set("mic");
    cycles(2);
    sent = app.events_named("health");
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent.back().payload["audioMode"], "mic");
}
