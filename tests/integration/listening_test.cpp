// Capture through the fake helper, one-shot helper runs and fixture playback, with the speech worker
// talking to the fake relay on 127.0.0.1.
#include "listening/audio.hpp"
#include "core/audio_process.hpp"
#include "app/commands.hpp"
#include "diagnostics/permissions.hpp"
#include "listening/wav.hpp"

#include "../unit/listening_fixture.hpp"
#include "relay/fake_relay.hpp"
#include "test_support/manual_clock.hpp"
#include "test_support/threads.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <future>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <sys/stat.h>

using namespace std::chrono_literals;
using listening_test::eventually;
using listening_test::ListeningEnv;
using test_support::ScopedEnv;
using util::json;
namespace fs = std::filesystem;

namespace {

std::unique_ptr<fake_relay::FakeRelay> start_relay()
{
    auto relay = fake_relay::FakeRelay::create();
    if (!relay)
        throw std::runtime_error("the fake relay did not start");
    return std::move(*relay);
}

// Every variable the fake helper reads, unset, so one test's settings never leak into the next.
struct CleanHelperEnv {
    std::vector<std::unique_ptr<ScopedEnv>> vars;
    CleanHelperEnv()
    {
        for (char const* name : { "FAKE_AUDIO_WAV", "FAKE_AUDIO_LOOP", "FAKE_AUDIO_FAST", "FAKE_AUDIO_SPLIT", "FAKE_AUDIO_FRAMES", "FAKE_AUDIO_TAIL_BYTES",
                 "FAKE_AUDIO_END", "FAKE_AUDIO_SILENCE", "FAKE_AUDIO_SILENT_MODES", "FAKE_AUDIO_FAIL_MODES", "FAKE_AUDIO_EXIT", "FAKE_AUDIO_EXIT_AFTER_MS",
                 "FAKE_AUDIO_STDERR", "FAKE_AUDIO_STDERR_FROM", "FAKE_AUDIO_PERM", "FAKE_AUDIO_SHOT", "FAKE_AUDIO_SHOT_NO_FILE", "FAKE_AUDIO_LOG", "LUMENFOLD_FIXTURE", "LUMENFOLD_FIXTURE_LOOP", "LUMENFOLD_MOCK" })
            vars.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
        vars.push_back(std::make_unique<ScopedEnv>("LUMENFOLD_AUDIO_HELPER", FAKE_AUDIO_PATH));
    }
    void set(std::string const& name, std::string const& value) { vars.push_back(std::make_unique<ScopedEnv>(name, value)); }
};

class Listening : public ::testing::Test {
protected:
    Listening()
    {
        env.state->config.proxy_base = relay->base_url();
        // The stall and one-shot limits pass only when a test moves this clock: a helper slow to start on
        // a loaded machine is not taken for a stalled one.
        auto& t = env.state->timings.audio;
        t.clock = clock;
        t.fallback_pause = 50ms;
        t.retry = 300ms;
        t.stall = 400ms;
        t.one_shot = 1500ms;
        t.fixture_tail = 200ms;
    }

    // The runs the fake helper logged: {"args", "mode", "pid", "start_ms"}.
    std::vector<json> runs() const
    {
        std::vector<json> out;
        for (auto const& line : test_support::read_lines(log_path))
            out.push_back(json::parse(line));
        return out;
    }

    std::vector<std::string> run_modes() const
    {
        std::vector<std::string> out;
        for (auto const& r : runs())
            out.push_back(r["mode"]);
        return out;
    }

    // The capture's side of each status the pages saw; a status that only brings the speech worker's
    // news is the worker's, not the capture's.
    std::vector<std::string> status_audio() const
    {
        std::vector<std::string> out;
        json previous;
        for (auto const& p : env.payloads("status")) {
            bool speech_only = previous.is_object() && p.value("speech", "") != previous.value("speech", "") && [&] {
                json a = p, b = previous;
                a.erase("speech");
                b.erase("speech");
                return a == b;
            }();
            previous = p;
            if (!speech_only)
                out.push_back(p["audio"]);
        }
        return out;
    }

    // The same, as "<audio>/<capture>": the mode and what the capture does.
    std::vector<std::string> status_capture() const
    {
        std::vector<std::string> out;
        for (auto const& p : env.payloads("status")) {
            std::string shown = p.value("audio", "") + "/" + p.value("capture", "");
            if (out.empty() || out.back() != shown)
                out.push_back(shown);
        }
        return out;
    }

    std::vector<std::string> audio_errors() const
    {
        std::vector<std::string> out;
        for (auto const& r : env.journal_records("error"))
            if (r["scope"] == "audio")
                out.push_back(r["message"]);
        return out;
    }

    // A helper that runs the fake as the environment says, with a case's settings on top while its file
    // exists (the first such case counts; with `once`, a run takes its file away: a helper that fails once).
    struct When {
        fs::path marker;
        std::string settings;
        bool once { false };
    };
    fs::path helper_script(std::vector<When> const& cases)
    {
        std::string text = "#!/bin/sh\n";
        for (std::size_t i = 0; i < cases.size(); ++i) {
            auto const& c = cases[i];
            text += std::string(i == 0 ? "if" : "elif") + " [ -e '" + c.marker.string() + "' ]; then\n";
            if (c.once)
                text += "  rm -f '" + c.marker.string() + "'\n";
            text += "  export " + c.settings + "\n";
        }
        text += std::string("fi\nexec '") + FAKE_AUDIO_PATH + "' \"$@\"\n";
        fs::path script = env.dir / "helper.sh";
        test_support::write_text(script, text);
        fs::permissions(script, fs::perms::owner_all);
        return script;
    }

    bool answered(std::string const& text) const
    {
        for (auto const& p : env.payloads("answer"))
            if (p.value("error", "") == text && p.value("phase", "") == "error")
                return true;
        return false;
    }

    std::shared_ptr<test_support::ManualClock> clock = std::make_shared<test_support::ManualClock>();
    std::unique_ptr<fake_relay::FakeRelay> relay = start_relay();
    CleanHelperEnv helper_env;
    ListeningEnv env;
    fs::path log_path = env.dir / "helper.log";
};

// Audio for the tests that need a stream but not the interview recording: a ramp whose samples differ
// from one to the next, so a frame lost, doubled or torn shows in a byte comparison.
std::vector<std::int16_t> ramp(std::size_t frames)
{
    std::vector<std::int16_t> samples(frames * audio::k_chunk_samples);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = std::int16_t(int(i * 37 % 24000) - 12000);
    return samples;
}

// The first `frames` frames of the samples as the little-endian bytes the helper writes.
std::string frame_bytes(std::vector<std::int16_t> const& samples, std::size_t frames)
{
    std::string out;
    for (std::size_t i = 0; i < frames * audio::k_chunk_samples && i < samples.size(); ++i) {
        auto v = std::uint16_t(samples[i]);
        out += char(v & 0xff);
        out += char(v >> 8);
    }
    return out;
}

bool process_gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}

TEST_F(Listening, AHelperThatDiesWhileCapturingIsStartedAgainInItsMode)
{
    // The first run captures ten frames and ends, as a helper that crashed; the next runs capture on.
    fs::path crash = env.dir / "crash-once";
    test_support::write_text(crash, "");
    ScopedEnv helper("LUMENFOLD_AUDIO_HELPER", helper_script({ { crash, "FAKE_AUDIO_FRAMES=10 FAKE_AUDIO_END=exit", true } }).string());
    helper_env.set("FAKE_AUDIO_LOG", log_path.string());
    ASSERT_TRUE(test_support::block_on_for(audio::start_live(env.app, env.state, "mix")));
    ASSERT_TRUE(eventually([&] { return runs().size() == 2 && relay->audio_bytes() > 20 * audio::k_frame_bytes; }, 10s)) << runs().size();

    EXPECT_EQ(run_modes(), (std::vector<std::string> { "mix", "mix" }));
    EXPECT_EQ(env.state->reconnects.load(), 1u);
    EXPECT_EQ(audio_errors(), (std::vector<std::string> { "mix capture ended" }));
    EXPECT_TRUE(env.health_lines("audio_gave_up").empty());
    // The card saw the capture start, live, start again and live again, always in the mode asked for.
    EXPECT_EQ(status_capture(), (std::vector<std::string> { "idle/idle", "mix/starting", "mix/live", "mix/starting", "mix/live" }));
    EXPECT_TRUE(env.state->listening.load());
    EXPECT_FALSE(env.state->audio_queue->closed());
    test_support::block_on_for(audio::stop_capture(env.app, env.state));
}

// A mix helper that cannot open one of its two sources carries on with the other and says so: the card
// is told the mode it captures in, so that it does not say the microphone works when it is not heard.
TEST_F(Listening, AMixHelperThatCarriesOnWithOneSourceHasTheModeItCapturesInShown)
{
    struct {
        char const* line;
        char const* shown;
    } const cases[] = {
        { "no microphone input available", "system/live" },
        { "system capture failed: no default sink\ncontinuing with microphone only", "mic/live" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        helper_env.set("FAKE_AUDIO_STDERR", c.line);
        ASSERT_TRUE(test_support::block_on_for(audio::start_live(env.app, env.state, "mix")));
        EXPECT_TRUE(eventually([&] { return status_capture().back() == c.shown; }, 10s)) << status_capture().back();
        EXPECT_EQ(env.state->audio_mode.get(), std::string(c.shown).substr(0, std::string(c.shown).find('/')));
        test_support::block_on_for(audio::stop_capture(env.app, env.state));
    }
}

// A mix helper takes a source that comes while it runs and lets one go that leaves: the status (which
// the card's pill and banners read) follows each of its words, in both directions.
TEST_F(Listening, TheShownModeFollowsTheSourcesAMixHelperTakesAndLoses)
{
    fs::path said = env.dir / "helper-says";
    test_support::write_text(said, "");
    helper_env.set("FAKE_AUDIO_STDERR_FROM", said.string());
    ASSERT_TRUE(test_support::block_on_for(audio::start_live(env.app, env.state, "mix")));
    ASSERT_TRUE(eventually([&] { return status_capture().back() == "mix/live"; }, 10s)) << status_capture().back();

    struct {
        char const* line;
        char const* shown;
    } const steps[] = {
        { "no microphone input available", "system/live" },
        { "mic started 48000 Hz ch=2", "mix/live" },
        { "continuing with microphone only", "mic/live" },
        { "system audio started", "mix/live" },
    };
    std::string text;
    for (auto const& step : steps) {
        SCOPED_TRACE(step.line);
        text += std::string(step.line) + "\n";
        test_support::write_text(said, text);
        // Each word is acted on before the next: the status sent to the pages, and the mode the health
        // snapshot reports.
        std::string const mode = std::string(step.shown).substr(0, std::string(step.shown).find('/'));
        ASSERT_TRUE(eventually([&] { return status_capture().back() == step.shown && env.state->audio_mode.get() == mode; }, 10s))
            << status_capture().back() << " " << env.state->audio_mode.get();
    }
    test_support::block_on_for(audio::stop_capture(env.app, env.state));
}

// A run in a later mode of the list than the one asked for brings audio: the mode asked for, which had
// failed at once just before (the sound server away for a moment), gets one more try first, and it is
// also what a capture that fell back asks for when its helper ends.
TEST_F(Listening, CaptureThatFellBackTriesTheModeAskedForAgain)
{
    struct Case {
        char const* name;
        bool once; // the mode asked for fails only at its first run, as while the server restarts
        std::vector<std::string> modes;
        char const* shown;
    };
    std::vector<Case> const cases {
        { "server back after the first attempt", true, { "mix", "system", "mix" }, "mix/live" },
        { "mix cannot start at all", false, { "mix", "system", "mix", "system" }, "system/live" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(log_path);
        fs::path no_mix = env.dir / "no-mix";
        test_support::write_text(no_mix, "");
        ScopedEnv helper("LUMENFOLD_AUDIO_HELPER", helper_script({ { no_mix, "FAKE_AUDIO_FAIL_MODES=mix", c.once } }).string());
        helper_env.set("FAKE_AUDIO_LOG", log_path.string());
        ASSERT_TRUE(test_support::block_on_for(audio::start_live(env.app, env.state, "mix")));
        ASSERT_TRUE(eventually([&] { return status_capture().back() == c.shown && run_modes().size() >= c.modes.size(); }, 10s))
            << status_capture().back() << " after " << run_modes().size() << " runs";
        EXPECT_EQ(run_modes(), c.modes);
        EXPECT_TRUE(env.health_lines("audio_gave_up").empty());
        test_support::block_on_for(audio::stop_capture(env.app, env.state));
        fs::remove(no_mix);
    }
}

TEST_F(Listening, ACaptureThatFellBackIsRestartedInTheModeAskedForWhenItsHelperEnds)
{
    // Mix cannot start while the marker is there, so the system audio is kept; then mix can start again
    // and the system helper ends, as when the sound server restarts.
    fs::path no_mix = env.dir / "no-mix";
    test_support::write_text(no_mix, "");
    ScopedEnv helper("LUMENFOLD_AUDIO_HELPER", helper_script({ { no_mix, "FAKE_AUDIO_FAIL_MODES=mix" } }).string());
    helper_env.set("FAKE_AUDIO_LOG", log_path.string());
    ASSERT_TRUE(test_support::block_on_for(audio::start_live(env.app, env.state, "mix")));
    ASSERT_TRUE(eventually([&] { return status_capture().back() == "system/live" && relay->audio_bytes() > 0; }, 10s)) << status_capture().back();
    auto const before = run_modes().size();
    ASSERT_EQ(run_modes().back(), "system");

    fs::remove(no_mix);
    ::kill(runs().back()["pid"].get<int>(), SIGKILL);
    ASSERT_TRUE(eventually([&] { return run_modes().size() > before && status_capture().back() == "mix/live"; }, 10s))
        << status_capture().back() << "; runs: " << json(run_modes()).dump();
    EXPECT_EQ(run_modes()[before], "mix");
    test_support::block_on_for(audio::stop_capture(env.app, env.state));
}

TEST_F(Listening, AHelperThatKeepsDyingSoonAfterEachStartStopsCaptureVisiblyAndKeepsTrying)
{
    helper_env.set("FAKE_AUDIO_FRAMES", "5");
    helper_env.set("FAKE_AUDIO_END", "exit");
    helper_env.set("FAKE_AUDIO_LOG", log_path.string());
    ASSERT_TRUE(test_support::block_on_for(audio::start_live(env.app, env.state, "system")));
    ASSERT_TRUE(eventually([&] { return !env.health_lines("audio_gave_up").empty(); }));
    // Three quick restarts, then the card is told; the attempts go on at the slow pace, in the same mode.
    auto const told = runs().size();
    EXPECT_EQ(told, 1 + audio::k_quick_restarts);
    ASSERT_TRUE(eventually([&] { return runs().size() >= told + 2; }, 10s));
    auto const r = runs();
    for (auto const& run : r)
        EXPECT_EQ(run["mode"], "system");
    EXPECT_GE(r[told]["start_ms"].get<std::uint64_t>() - r[told - 1]["start_ms"].get<std::uint64_t>(),
        std::uint64_t(env.state->timings.audio.retry.count()));

    auto statuses = status_capture();
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "system/stopped"), statuses.end());
    bool scoped = false;
    for (auto const& p : env.payloads("answer"))
        scoped = scoped || (p.value("scope", "") == "audio" && p.value("error", "") == audio::k_capture_unavailable);
    EXPECT_TRUE(scoped);
    EXPECT_TRUE(env.state->listening.load());
    EXPECT_FALSE(env.state->audio_queue->closed()) << "the speech worker waits for the audio that comes back";
    test_support::block_on_for(audio::stop_capture(env.app, env.state));
    EXPECT_EQ(status_capture().back(), "idle/idle");
}

TEST_F(Listening, EveryModeFailingToStartSaysSoOnceAndCaptureComesBackByItself)
{
    // While the marker is there no mode starts, as while the sound server is away.
    fs::path away = env.dir / "away";
    ScopedEnv helper("LUMENFOLD_AUDIO_HELPER", helper_script({ { away, "FAKE_AUDIO_FAIL_MODES=mix,system,mic" } }).string());
    helper_env.set("FAKE_AUDIO_LOG", log_path.string());
    ASSERT_TRUE(test_support::block_on_for(audio::start_live(env.app, env.state, "mix")));
    ASSERT_TRUE(eventually([&] { return relay->audio_bytes() > 0; }));
    ASSERT_EQ(runs().size(), 1u);

    test_support::write_text(away, "");
    ::kill(runs()[0]["pid"].get<int>(), SIGKILL);
    // The health log's line comes first, the card's word last.
    ASSERT_TRUE(eventually([&] { return !env.health_lines("audio_gave_up").empty() && answered(audio::k_capture_unavailable); }));
    // The mode that was capturing is tried again, then each of the others; the card is told once.
    auto modes = run_modes();
    ASSERT_GE(modes.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(modes.begin(), modes.begin() + 4), (std::vector<std::string> { "mix", "mix", "system", "mic" }));
    EXPECT_EQ(env.health_lines("audio_gave_up")[0].second, (json { { "modes", { "mix", "system", "mic" } } }));
    EXPECT_EQ(status_capture().back(), "mix/stopped");
    EXPECT_TRUE(env.state->listening.load());
    EXPECT_FALSE(env.state->audio_queue->closed());

    // Slow attempts from the mode asked for, which say nothing new while they fail.
    ASSERT_TRUE(eventually([&] { return run_modes().size() >= 8; }, 10s));
    EXPECT_EQ(run_modes()[4], "mix");
    EXPECT_EQ(audio_errors(), (std::vector<std::string> { "mix capture ended", "mix capture ended", "system capture ended", "mic capture ended" }));
    EXPECT_EQ(env.health_lines("audio_gave_up").size(), 1u);
    EXPECT_EQ(status_capture().back(), "mix/stopped") << "no attempt tells the card more than that it stopped";

    // The server is back: the next attempt captures, and the card hears so.
    std::size_t const heard = relay->audio_bytes();
    fs::remove(away);
    ASSERT_TRUE(eventually([&] { return relay->audio_bytes() > heard + 10 * audio::k_frame_bytes; }, 10s));
    EXPECT_EQ(env.health_lines("audio_resumed").size(), 1u);
    EXPECT_EQ(status_capture().back(), "mix/live");
    EXPECT_EQ(env.health_lines("audio_gave_up").size(), 1u);
    test_support::block_on_for(audio::stop_capture(env.app, env.state));
}

TEST_F(Listening, CaptureBackAfterAStopInALaterModeTriesTheModeAskedForOnceMore)
{
    // Nothing starts at first; then everything but the microphone does.
    fs::path away = env.dir / "away";
    fs::path no_mic = env.dir / "no-mic";
    test_support::write_text(away, "");
    test_support::write_text(no_mic, "");
    ScopedEnv helper("LUMENFOLD_AUDIO_HELPER",
        helper_script({ { away, "FAKE_AUDIO_FAIL_MODES=mix,system,mic" }, { no_mic, "FAKE_AUDIO_FAIL_MODES=mix,mic" } }).string());
    helper_env.set("FAKE_AUDIO_LOG", log_path.string());
    ASSERT_TRUE(test_support::block_on_for(audio::start_live(env.app, env.state, "mix")));
    ASSERT_TRUE(eventually([&] { return !env.health_lines("audio_gave_up").empty(); }));
    ASSERT_EQ(run_modes(), (std::vector<std::string> { "mix", "system", "mic" }));

    fs::remove(away);
    ASSERT_TRUE(eventually([&] { return relay->audio_bytes() > 0 && env.health_lines("audio_resumed").size() == 1; }, 10s));
    // The slow round's system audio came first; the mode asked for was tried once more, and only when
    // it still could not start was the system audio kept.
    auto modes = run_modes();
    ASSERT_GE(modes.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(modes.end() - 4, modes.end()), (std::vector<std::string> { "mix", "system", "mix", "system" }));
    EXPECT_EQ(status_capture().back(), "system/live");
    EXPECT_EQ(env.health_lines("audio_resumed")[0].second, (json { { "mode", "system" } }));
    test_support::block_on_for(audio::stop_capture(env.app, env.state));
}

TEST_F(Listening, AStalledHelperIsKilledAndTheNextModeStarts)
{
    helper_env.set("FAKE_AUDIO_SILENT_MODES", "mix");
    helper_env.set("FAKE_AUDIO_LOG", log_path.string());
    ASSERT_TRUE(test_support::block_on_for(audio::start_live(env.app, env.state, "")));
    // The silent mix run has started and waits for its first frame; the stall limit passes.
    ASSERT_TRUE(eventually([&] { return run_modes().size() == 1 && clock->sleeping() == 1; }));
    clock->advance(env.state->timings.audio.stall);
    ASSERT_TRUE(eventually([&] { return run_modes().size() >= 2; }));
    ASSERT_TRUE(eventually([&] { return env.state->audio_mode.get() == "system"; }));

    auto idle = env.health_lines("audio_idle");
    ASSERT_EQ(idle.size(), 1u);
    EXPECT_EQ(idle[0].first, "warn");
    EXPECT_EQ(idle[0].second, (json { { "escalate", true }, { "mode", "mix" } }));
    EXPECT_EQ(env.state->reconnects.load(), 1u);
    EXPECT_TRUE(eventually([&] { return process_gone(runs()[0]["pid"]); }, 3s)) << "the stalled helper is killed and reaped";
    ASSERT_TRUE(eventually([&] { return relay->audio_bytes() > 0; })) << "the system run's frames reach the relay";

    // A stop during the run ends it quietly: no failure of its own, the helper gone, status idle.
    int system_pid = runs()[1]["pid"];
    env.app.set_invoke_handler([&](shell::Invoke const& call) { return commands::dispatch(env.app, env.state, call); });
    env.app.start();
    auto reply = env.app.invoke_wait("answer", "stop_listening");
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_TRUE(reply->is_null());
    EXPECT_TRUE(eventually([&] { return process_gone(system_pid); }));
    EXPECT_EQ(env.state->audio_mode.get(), "idle");
    EXPECT_FALSE(env.state->listening.load());
    EXPECT_EQ(clock->sleeping(), 0u) << "no wait of the capture outlives the stop";
    clock->advance(env.state->timings.audio.stall);
    EXPECT_EQ(env.health_lines("audio_idle").size(), 1u);
    EXPECT_FALSE(env.last_error("audio").value_or("").starts_with("system ended")) << env.last_error("audio").value_or("");
    EXPECT_EQ(status_audio().back(), "idle");
    env.app.stop();
}

TEST_F(Listening, OneStallWaitServesAWholeRunAndTheLimitCountsFromTheLastFrame)
{
    constexpr std::size_t k_frames = 40;
    // Forty frames in real time, then the helper stays alive and writes nothing.
    helper_env.set("FAKE_AUDIO_FRAMES", std::to_string(k_frames));
    helper_env.set("FAKE_AUDIO_LOG", log_path.string());
    auto const stall = env.state->timings.audio.stall;
    auto const begun = clock->sleeps_begun();
    ASSERT_TRUE(test_support::block_on_for(audio::start_live(env.app, env.state, "mic")));
    ASSERT_TRUE(relay->wait_audio_bytes(10 * audio::k_frame_bytes, 10s));
    // Three quarters of the limit pass while frames still come, then the rest of them arrive.
    clock->advance(stall * 3 / 4);
    ASSERT_TRUE(relay->wait_audio_bytes(k_frames * audio::k_frame_bytes, 10s));
    // The limit since the run's start has passed, but not since the last frame: the wait sleeps again.
    clock->advance(stall * 3 / 4);
    ASSERT_TRUE(eventually([&] { return clock->sleeps_begun() - begun >= 2 && clock->sleeping() == 1; }));
    EXPECT_EQ(clock->sleeps_begun() - begun, 2u) << "one wait for the run, and one more after frames moved its end";
    EXPECT_TRUE(env.health_lines("audio_idle").empty());
    EXPECT_EQ(run_modes().size(), 1u);

    // The limit since the last frame: a stall.
    clock->advance(stall / 4);
    ASSERT_TRUE(eventually([&] { return env.health_lines("audio_idle").size() == 1; }));
    EXPECT_EQ(env.health_lines("audio_idle")[0].second, (json { { "escalate", true }, { "mode", "mic" } }));
    test_support::block_on_for(audio::stop_capture(env.app, env.state));
}

TEST_F(Listening, FramesWrittenInPiecesArriveWholeAndATornLastFrameIsDropped)
{
    auto const samples = ramp(40);
    test_support::write_text(env.dir / "ramp.wav", test_support::pcm16_wav(samples));
    helper_env.set("FAKE_AUDIO_WAV", (env.dir / "ramp.wav").string());
    helper_env.set("FAKE_AUDIO_SPLIT", "100");
    helper_env.set("FAKE_AUDIO_FRAMES", "20");
    helper_env.set("FAKE_AUDIO_TAIL_BYTES", "300");
    helper_env.set("FAKE_AUDIO_END", "exit");
    helper_env.set("FAKE_AUDIO_STDERR", "hello from the fake");
    ASSERT_TRUE(test_support::block_on_for(audio::start_live(env.app, env.state, "mic")));
    // Each run ends after its frames and is started again: a torn frame that got in would shift the
    // next run's frames.
    ASSERT_TRUE(relay->wait_audio_bytes(2 * 20 * audio::k_frame_bytes, 10s));
    test_support::block_on_for(audio::stop_capture(env.app, env.state));
    // The stop closes the queue: the worker finishes the stream.
    ASSERT_TRUE(relay->wait_text_frame("CloseStream", 10s));
    auto conns = relay->stt_connections();
    ASSERT_EQ(conns.size(), 1u);
    std::string const heard = conns[0].audio();
    EXPECT_EQ(heard.size() % audio::k_frame_bytes, 0u);
    EXPECT_EQ(heard.substr(0, 2 * 20 * audio::k_frame_bytes), frame_bytes(samples, 20) + frame_bytes(samples, 20));
}

TEST_F(Listening, StartListeningNormalizesItsModeAndReportsAMissingHelper)
{
    helper_env.set("FAKE_AUDIO_LOG", log_path.string());
    env.app.set_invoke_handler([&](shell::Invoke const& call) { return commands::dispatch(env.app, env.state, call); });
    env.app.start();
    auto reply = env.app.invoke_wait("answer", "start_listening", json { { "mode", "Mic" } });
    ASSERT_TRUE(reply) << reply.error().message;
    ASSERT_TRUE(eventually([&] { return !runs().empty(); }));
    EXPECT_EQ(runs()[0]["mode"], "mix");
    EXPECT_EQ(runs()[0]["args"], (json { "mix" }));
    EXPECT_TRUE(env.state->listening.load());

    {
        ScopedEnv missing("LUMENFOLD_AUDIO_HELPER", (env.dir / "no-such-helper").string());
        auto refused = env.app.invoke_wait("answer", "start_listening", json { { "mode", "system" } });
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().message.starts_with("lumenfold-audio helper missing; ")) << refused.error().message;
        EXPECT_FALSE(env.state->listening.load());
        EXPECT_EQ(env.state->status_snapshot().audio, "idle");
        int first_pid = runs()[0]["pid"];
        EXPECT_TRUE(eventually([&] { return process_gone(first_pid); })) << "the running helper was stopped first";
    }
    auto no_mode = env.app.invoke_wait("answer", "start_listening", json::object());
    EXPECT_FALSE(no_mode);
    env.app.stop();
}

TEST_F(Listening, OneShotRunsGiveTheTrimmedOutputOnlyForAcleanExit)
{
    helper_env.set("FAKE_AUDIO_LOG", log_path.string());
    struct Case {
        char const* name;
        std::vector<std::pair<std::string, std::string>> vars;
        std::optional<std::string> result;
    };
    std::vector<Case> cases = {
        { "default line", {}, R"({"mic":true,"output":true,"screen":true,"soundServer":true})" },
        { "given line", { { "FAKE_AUDIO_PERM", R"({"mic":true,"screen":false})" } }, R"({"mic":true,"screen":false})" },
        { "empty output is a result", { { "FAKE_AUDIO_PERM", "" } }, "" },
        { "status 1 despite output", { { "FAKE_AUDIO_EXIT", "1" } }, std::nullopt },
        { "not UTF-8", { { "FAKE_AUDIO_PERM", "\xff\xfe" } }, std::nullopt },
        { "failing mode", { { "FAKE_AUDIO_FAIL_MODES", "permcheck" } }, std::nullopt },
    };
    for (auto const& c : cases) {
        std::vector<std::unique_ptr<ScopedEnv>> vars;
        for (auto const& [k, v] : c.vars)
            vars.push_back(std::make_unique<ScopedEnv>(k, v));
        EXPECT_EQ(test_support::block_on_for(audio::helper_mode(env.state, "permcheck")), c.result) << c.name;
    }
    EXPECT_EQ(runs().size(), cases.size());
}

TEST_F(Listening, AHungOneShotRunGivesNothingAndIsKilled)
{
    helper_env.set("FAKE_AUDIO_LOG", log_path.string());
    helper_env.set("FAKE_AUDIO_SILENCE", "1");
    auto run = std::async(std::launch::async, [&] { return test_support::block_on_for(audio::helper_mode(env.state, "perm")); });
    ASSERT_TRUE(eventually([&] { return runs().size() == 1 && clock->sleeping() == 1; }));
    clock->advance(env.state->timings.audio.one_shot - 1ms);
    EXPECT_EQ(clock->sleeping(), 1u) << "still waiting just before the limit";
    clock->advance(1ms);
    EXPECT_FALSE(run.get());
    ASSERT_EQ(runs().size(), 1u);
    int pid = runs()[0]["pid"];
    EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
}

TEST_F(Listening, AHungPermissionCheckEndsWithinAFewSecondsAndSaysWhy)
{
    // The card polls the check every 2 s while a permission is missing; the limit of the other one-shot
    // runs (45 s) would hold that poll for as long.
    auto& t = env.state->timings.audio;
    t.one_shot = 45s;
    helper_env.set("FAKE_AUDIO_LOG", log_path.string());
    helper_env.set("FAKE_AUDIO_SILENT_MODES", "permcheck");
    auto run = std::async(std::launch::async, [&] { return test_support::block_on_for(permissions::get(env.state), 60s); });
    ASSERT_TRUE(eventually([&] { return runs().size() == 1 && clock->sleeping() == 1; }));
    clock->advance(5s);
    if (run.wait_for(20s) != std::future_status::ready) {
        clock->advance(t.one_shot);
        run.wait();
        FAIL() << "the check still waits for the helper after 5 s";
    }
    auto record = run.get();
    EXPECT_EQ(record["helper"], false);
    EXPECT_EQ(record["mic"], false);
    EXPECT_TRUE(eventually([&] { return process_gone(runs()[0]["pid"]); })) << "the hung helper is killed and reaped";
    auto lines = env.health_lines("helper_timeout");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, "warn");
    EXPECT_EQ(lines[0].second, (json { { "limitMs", 5000 }, { "mode", "permcheck" } }));
}

TEST_F(Listening, PermissionChecksTakeTurnsAndAHungHelperEndsWithItsWholeGroup)
{
    // A helper that does not exec its work: the hanging sleep is a child of its own, as a wrapper
    // script's would be. Both write their pid down first.
    fs::path pids = env.dir / "helper-pids";
    fs::path script = env.dir / "hanging-helper";
    test_support::write_text(script,
        "#!/bin/sh\necho $$ >> '" + pids.string() + "'\nsh -c 'echo $$ >> \"$0\"; exec sleep 100001' '" + pids.string() + "'\nexit 0\n");
    fs::permissions(script, fs::perms::owner_all);
    ScopedEnv helper("LUMENFOLD_AUDIO_HELPER", script.string());
    auto logged = [&] {
        std::vector<int> out;
        for (auto const& line : test_support::read_lines(pids))
            out.push_back(std::stoi(line));
        return out;
    };

    // A poll and a request at once, as the card's poll and a press of the permissions key: the second
    // waits for the first one's answer instead of starting a helper of its own.
    auto both = [](state::SharedState s) -> runtime::Task<std::pair<std::optional<std::string>, std::optional<std::string>>> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto [poll, request] = co_await (audio::helper_mode(s, "permcheck") && audio::helper_mode(s, "perm"));
        co_return std::pair { poll, request };
    };
    auto run = std::async(std::launch::async, [&] { return test_support::block_on_for(both(env.state), 60s); });
    // Both callers hold the check's answer (with the check's record and its task) before its limit
    // passes: a loaded machine can start the second caller late.
    auto holders = [&] { return env.state->permission_check.with([](state::PermissionCheck& c) { return c.answer.use_count(); }); };
    ASSERT_TRUE(eventually([&] { return logged().size() >= 2 && clock->sleeping() >= 1 && holders() >= 4; }));
    clock->advance(std::max(env.state->timings.audio.check, env.state->timings.audio.one_shot));
    auto [poll, request] = run.get();
    EXPECT_FALSE(poll);
    EXPECT_FALSE(request);
    auto first = logged();
    ASSERT_EQ(first.size(), 2u) << "one helper, and its child";
    for (int pid : first)
        EXPECT_TRUE(eventually([&] { return !test_support::process_running(pid); })) << pid << " outlived the check's limit";

    // Once that check has ended, the next one starts a helper again.
    auto again = std::async(std::launch::async, [&] { return test_support::block_on_for(permissions::get(env.state), 60s); });
    ASSERT_TRUE(eventually([&] { return logged().size() == 4 && clock->sleeping() == 1; }));
    clock->advance(env.state->timings.audio.check);
    EXPECT_EQ(again.get()["helper"], false);
    for (int pid : logged())
        EXPECT_TRUE(eventually([&] { return !test_support::process_running(pid); })) << pid;
}

TEST_F(Listening, WithoutAHelperNoOneShotRunStarts)
{
    ScopedEnv missing("LUMENFOLD_AUDIO_HELPER", std::nullopt);
    helper_env.set("FAKE_AUDIO_LOG", log_path.string());
    EXPECT_FALSE(audio::resolve_audio_helper(*env.state));
    EXPECT_FALSE(test_support::block_on_for(audio::helper_mode(env.state, "permcheck")));
    EXPECT_FALSE(fs::exists(log_path));
}

TEST_F(Listening, AScreenshotGoesThroughAPrivateFolderThatIsRemoved)
{
    helper_env.set("FAKE_AUDIO_LOG", log_path.string());
    auto shot = test_support::block_on_for(audio::helper_mode(env.state, "shot"));
    ASSERT_TRUE(shot);
    EXPECT_TRUE(shot->starts_with("iVBORw0KGgo")) << "base64 of a PNG";
    ASSERT_EQ(runs().size(), 1u);
    auto args = runs()[0]["args"];
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(args[0], "shot");
    fs::path file = args[1].get<std::string>();
    EXPECT_EQ(file.filename(), "shot.png");
    EXPECT_TRUE(file.parent_path().filename().string().starts_with("lf-helper-shot-"));
    EXPECT_FALSE(fs::exists(file.parent_path())) << "the folder is removed once the run is over";
}

TEST_F(Listening, AScreenshotRunThatWroteNoPictureIsAFailure)
{
    test_support::TempDir pictures;
    test_support::write_text(pictures / "empty.png", "");
    struct Case {
        std::string name;
        std::string var;
        std::string value;
    } const cases[] = {
        { "printed but no file written", "FAKE_AUDIO_SHOT_NO_FILE", "1" },
        { "an empty picture", "FAKE_AUDIO_SHOT", (pictures / "empty.png").string() },
    };
    for (auto const& c : cases) {
        ScopedEnv var(c.var, c.value);
        EXPECT_FALSE(test_support::block_on_for(audio::helper_mode(env.state, "shot"))) << c.name;
    }
}

TEST_F(Listening, TheFixturePlaysThroughTheRelayAndEndsIdle)
{
    // A short fixture of 25.5 chunks, so the last chunk is shorter.
    std::vector<std::int16_t> samples(320 * 25 + 160);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = std::int16_t(i * 37);
    std::string wav = test_support::pcm16_wav(samples);
    std::string const audio_bytes = wav.substr(44);
    test_support::write_text(env.dir / "short.wav", wav);
    helper_env.set("LUMENFOLD_FIXTURE", (env.dir / "short.wav").string());
    relay->script_stt({ { .at = 0.2, .type = fake_relay::SttItem::Type::Results, .text = "Explain the difference between a process and a thread", .is_final = true } });

    ASSERT_TRUE(test_support::block_on_for(audio::start_fixture(env.app, env.state)));
    EXPECT_EQ(env.state->audio_mode.get(), "fixture");
    ASSERT_TRUE(eventually([&] { return !status_audio().empty() && status_audio().back() == "idle" && status_audio().size() >= 3; }));
    ASSERT_TRUE(eventually([&] { return env.state->stt_task.get()->is_finished(); }));

    auto conns = relay->stt_connections();
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].audio(), audio_bytes) << "frames byte-identical to the fixture";
    auto const& frames = conns[0].received;
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].kind, fake_relay::WsFrame::Kind::Text);
    EXPECT_EQ(json::parse(frames[0].data)["type"], "KeepAlive") << "KeepAlive goes out first";
    std::size_t binaries = 0;
    for (auto const& f : frames)
        binaries += f.kind == fake_relay::WsFrame::Kind::Binary;
    EXPECT_EQ(binaries, 26u);
    auto types = conns[0].text_types();
    EXPECT_EQ(std::count(types.begin(), types.end(), "Finalize"), 1);
    EXPECT_EQ(std::count(types.begin(), types.end(), "CloseStream"), 1);
    auto fin = std::find(types.begin(), types.end(), "Finalize");
    ASSERT_NE(fin, types.end());
    ASSERT_NE(fin + 1, types.end());
    EXPECT_EQ(*(fin + 1), "CloseStream");

    EXPECT_EQ(status_audio(), (std::vector<std::string> { "idle", "fixture", "idle" }));
    auto transcripts = env.payloads("transcript");
    ASSERT_FALSE(transcripts.empty());
    EXPECT_EQ(transcripts.back()["text"], "Explain the difference between a process and a thread");
    auto finals = env.journal_records("transcript_final");
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0]["text"], "Explain the difference between a process and a thread");
    EXPECT_EQ(env.journal_records("session_audio").at(0)["source"], "fixture");
    EXPECT_TRUE(env.state->transcript.get().back().final);
}

TEST_F(Listening, FixtureFailuresLeaveCaptureStopped)
{
    env.state->config.project_dir = env.dir / "nowhere";
    helper_env.set("LUMENFOLD_FIXTURE", (env.dir / "missing.wav").string());
    {
        // The working directory may hold a fixtures folder of its own; run from the test's folder.
        auto cwd = fs::current_path();
        fs::current_path(env.dir.path());
        auto r = test_support::block_on_for(audio::start_fixture(env.app, env.state));
        fs::current_path(cwd);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "fixture not found under " + (env.dir / "nowhere" / "fixtures").string());
    }
    test_support::write_text(env.dir / "bad.wav", std::string(43, 'x'));
    helper_env.set("LUMENFOLD_FIXTURE", (env.dir / "bad.wav").string());
    auto r = test_support::block_on_for(audio::start_fixture(env.app, env.state));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "not a RIFF/WAVE file");
    EXPECT_FALSE(env.state->listening.load());
    EXPECT_EQ(env.state->audio_mode.get(), "idle");
    EXPECT_EQ(relay->stt_connections().size(), 0u);
}

TEST_F(Listening, StopDuringPlaybackStopsTheFeederAtOnce)
{
    // Ten seconds of audio: playback is still far from its end when the stop comes.
    test_support::write_text(env.dir / "ramp.wav", test_support::pcm16_wav(ramp(500)));
    helper_env.set("LUMENFOLD_FIXTURE", (env.dir / "ramp.wav").string());
    ASSERT_TRUE(test_support::block_on_for(audio::start_fixture(env.app, env.state)));
    ASSERT_TRUE(relay->wait_audio_bytes(640 * 10, 10s));
    env.state->capture_gen.fetch_add(1);
    test_support::block_on_for(audio::stop_capture(env.app, env.state));
    auto statuses = status_audio().size();
    auto bytes = relay->audio_bytes();
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(status_audio().size(), statuses) << "no further status from the feeder";
    EXPECT_EQ(status_audio().back(), "idle");
    EXPECT_LE(relay->audio_bytes(), bytes + 640 * 2);
}

TEST_F(Listening, LoopingFixtureRestartsAtTheFirstSample)
{
    std::string wav = "RIFF....WAVEdata";
    wav += std::string("\x80\x02\x00\x00", 4); // 640 bytes: one chunk
    for (int i = 0; i < 320; ++i)
        wav += std::string("\x01\x00", 2);
    test_support::write_text(env.dir / "one.wav", wav);
    helper_env.set("LUMENFOLD_FIXTURE", (env.dir / "one.wav").string());
    helper_env.set("LUMENFOLD_FIXTURE_LOOP", "1");
    ASSERT_TRUE(test_support::block_on_for(audio::start_fixture(env.app, env.state)));
    ASSERT_TRUE(relay->wait_audio_bytes(640 * 6, 10s)) << "the single chunk plays again and again";
    EXPECT_EQ(env.state->audio_mode.get(), "fixture");
}

TEST_F(Listening, AHelperAheadOfRealTimeHasItsExtraFramesDroppedAndCounted)
{
    constexpr std::size_t k_frames = 3000; // a minute of audio, written at once
    helper_env.set("FAKE_AUDIO_FAST", "1");
    helper_env.set("FAKE_AUDIO_FRAMES", std::to_string(k_frames));
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(test_support::block_on_for(audio::start_live(env.app, env.state, "mic")));
    // Every frame is either passed to the queue or counted as dropped.
    ASSERT_TRUE(eventually([&] { return env.state->audio_queue->dropped() + relay->audio_bytes() / audio::k_frame_bytes + env.state->audio_queue->size() >= k_frames; }, 20s));
    auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    std::size_t passed = k_frames - env.state->audio_queue->dropped();
    // A second of slack plus real time since the start, and no more.
    EXPECT_LE(passed, 50 + std::size_t(elapsed_ms) / 20 + 1) << "after " << elapsed_ms << " ms";
    EXPECT_GE(env.state->health->snapshot(*env.state).dropped_audio_ms, (k_frames - passed) * 20);
    test_support::block_on_for(audio::stop_capture(env.app, env.state));
}

TEST_F(Listening, AHelperFloodingItsStandardErrorIsCutToThePaceAndTheRestCounted)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread writer([fd = fds[1]] {
        for (int i = 0; i < 20000; ++i) {
            std::string line = "noise " + std::to_string(i) + "\n";
            if (::write(fd, line.data(), line.size()) < 0)
                break;
        }
        ::close(fd);
    });
    ::testing::internal::CaptureStderr();
    test_support::block_on_for(audio::relay_stderr(fds[0]));
    std::string out = ::testing::internal::GetCapturedStderr();
    writer.join();
    std::size_t shown = 0;
    std::uint64_t left_out = 0;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("[audio] noise ", 0) == 0)
            ++shown;
        else if (auto at = line.find("[audio] ("); at == 0)
            left_out += std::stoull(line.substr(9));
    }
    EXPECT_GE(shown, 50u);
    EXPECT_LT(shown, 200u) << "a burst and a few lines a second, not the flood";
    EXPECT_EQ(shown + left_out, 20000u) << "every line is shown or counted";
    EXPECT_NE(out.find("[audio] noise 0\n"), std::string::npos);
}

// Capture that starts again while the relay is away (a wake, ⌃⌥Y) cannot send the last capture's kept
// audio after the new one's: the journal says how much was lost, where.
TEST_F(Listening, ARestartDuringAnOutageTellsTheKeptAudioItCannotSend)
{
    ASSERT_TRUE(relay->set_down(true));
    // A second and a half of audio, in real time, waiting for the relay.
    auto& queue = *env.state->audio_queue;
    std::size_t const frames = 75;
    helper_env.set("FAKE_AUDIO_FRAMES", std::to_string(frames));
    ASSERT_TRUE(test_support::block_on_for(audio::start_live(env.app, env.state, "mix")));
    ASSERT_TRUE(eventually([&] { return queue.size() == frames; }, 10s)) << queue.size();
    EXPECT_TRUE(env.journal_records("audio_gap").empty());

    ASSERT_TRUE(test_support::block_on_for(audio::start_live(env.app, env.state, "mix")));
    auto gaps = env.journal_records("audio_gap");
    ASSERT_EQ(gaps.size(), 1u);
    EXPECT_EQ(gaps[0]["ms"], frames * 20) << gaps[0].dump();
    test_support::block_on_for(audio::stop_capture(env.app, env.state));
    relay->set_down(false);
}
