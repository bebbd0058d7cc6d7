// Live capture with the real lumenfold and the real lumenfold-audio against a private PulseAudio daemon
// (a tone for the microphone, a null sink's monitor for the computer's sound), listening from the start
// in mode mix. The helper is killed while it captures; the sound server goes away and comes back; a
// computer has no output to monitor. Judged from outside: the helpers the application runs and their
// mode (/proc), the audio that arrives (the diagnostics log's level records count the samples fed), the
// health log's give-ups and resumptions, and the status the card was last sent (selfcheck.json of the
// stop).
#include "harness.hpp"
#include "pulse_daemon.hpp"
#include "test_support/threads.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using e2e::json;
using e2e::logged;
using e2e::read_text;
using e2e::records_of;
using namespace std::chrono_literals;

constexpr std::uint64_t k_samples_per_second = 16000;

// A capture helper the application runs: its process id and mode.
struct Helper {
    int pid { 0 };
    std::string mode;
};

// The application's capture helpers (not its one-shot runs) that run now.
std::vector<Helper> capture_helpers(int app)
{
    std::vector<Helper> out;
    for (int pid : test_support::children_of(app)) {
        std::string cmdline = test_support::proc_text(fs::path("/proc") / std::to_string(pid) / "cmdline");
        std::vector<std::string> args;
        std::istringstream in(cmdline);
        for (std::string arg; std::getline(in, arg, '\0');)
            args.push_back(arg);
        if (args.size() == 2 && fs::path(args[0]).filename() == "lumenfold-audio" && (args[1] == "mix" || args[1] == "system" || args[1] == "mic")
            && test_support::process_running(pid))
            out.push_back({ pid, args[1] });
    }
    return out;
}

// One run of lumenfold listening in mode mix from the start, against the daemon and the relay stand-in,
// with diagnostics on so that the audio it is fed shows.
class CaptureE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        relay = std::make_unique<e2e::Child>(std::vector<std::string> { FAKE_RELAY_EXE, "--port", "0", "--quiet" }, e2e::base_env(), tmp.path() / "relay.err");
        ASSERT_TRUE(relay->started());
        auto ready = relay->first_line(20s);
        ASSERT_TRUE(ready && ready->starts_with("listening on 127.0.0.1:")) << relay->err();
        std::string base = "http://" + ready->substr(std::string("listening on ").size());

        fs::create_directories(data());
        fs::create_directories(tmp.path() / "home");
        std::vector<std::string> env = pulse.program_env(e2e::base_env());
        for (std::string kv : { "LUMENFOLD_DATA_DIR=" + data().string(), "HOME=" + (tmp.path() / "home").string(),
                 "LUMENFOLD_ENV=" + (tmp.path() / "none.env").string(), "PROXY_BASE=" + base, std::string("LUMENFOLD_AUTOLISTEN=1"),
                 std::string("LUMENFOLD_DIAG=1"), std::string("LUMENFOLD_AUDIO_HELPER=") + AUDIO_HELPER_EXE })
            env.push_back(kv);
        app = std::make_unique<e2e::Child>(std::vector<std::string> { LUMENFOLD_EXE }, env, tmp.path() / "lumenfold.err");
        ASSERT_TRUE(app->started());
    }

    fs::path data() const { return tmp.path() / "data"; }
    fs::path health_log() const { return data() / "lumenfold.log"; }

    // The samples fed to the queue so far, as the newest level record counts them.
    std::uint64_t samples_fed() const
    {
        std::uint64_t most = 0;
        for (auto const& r : records_of(data() / "diag.jsonl", "audio"))
            most = std::max(most, r.value("totalSamples", std::uint64_t(0)));
        return most;
    }

    // Waits for the condition, giving up early when the application ends.
    bool until(std::function<bool()> const& done, std::chrono::seconds limit)
    {
        return e2e::eventually([&] { return done() || app->wait(0ms); }, limit) && done();
    }

    // One capture helper runs in this mode, and it feeds audio: `seconds` more than had been fed before.
    bool capturing(std::string const& mode, std::uint64_t fed_before, std::uint64_t seconds, std::chrono::seconds limit)
    {
        return until(
            [&] {
                auto helpers = capture_helpers(app->pid());
                return helpers.size() == 1 && helpers[0].mode == mode && samples_fed() >= fed_before + seconds * k_samples_per_second;
            },
            limit);
    }

    // What the card was last told of the capture, from the stop's report.
    json stop_and_read_status()
    {
        app->signal(SIGTERM);
        auto status = app->wait(60s);
        EXPECT_TRUE(status) << app->err();
        EXPECT_EQ(status.value_or(-1), 0) << app->err();
        json report = json::parse(read_text(data() / "selfcheck.json"), nullptr, false);
        return report.is_object() ? report.value("status", json::object()) : json::object();
    }

    std::string helpers_text()
    {
        std::string out;
        for (auto const& h : capture_helpers(app->pid()))
            out += std::to_string(h.pid) + " " + h.mode + "\n";
        return "capture helpers now:\n" + out + "health log:\n" + read_text(health_log()) + "\n" + app->err();
    }

    e2e::TempDir tmp;
    testsupport::PulseDaemon pulse;
    std::unique_ptr<e2e::Child> relay;
    std::unique_ptr<e2e::Child> app;
};

// The same run on a computer with one of the two sources: no output to monitor, or no microphone (the
// server then offers the output's monitor as its default source).
template<testsupport::PulseOptions options>
class OneSourceE2E : public CaptureE2E {
protected:
    void SetUp() override
    {
        pulse.reset(options);
        CaptureE2E::SetUp();
    }
};
using MicrophoneOnlyE2E = OneSourceE2E<testsupport::PulseOptions { .null_sink = false, .microphone = testsupport::Microphone::SineSource }>;
using OutputOnlyE2E = OneSourceE2E<testsupport::PulseOptions { .null_sink = true, .microphone = testsupport::Microphone::Absent }>;

}

TEST_F(CaptureE2E, AHelperKilledWhileCapturingIsStartedAgainInItsMode)
{
    ASSERT_TRUE(capturing("mix", 0, 1, 90s)) << helpers_text();
    int const killed = capture_helpers(app->pid()).at(0).pid;
    std::uint64_t const fed = samples_fed();
    ::kill(killed, SIGKILL);

    // A new helper, in the mode that was capturing, and it captures.
    ASSERT_TRUE(until([&] { auto h = capture_helpers(app->pid()); return h.size() == 1 && h[0].pid != killed; }, 30s)) << helpers_text();
    EXPECT_EQ(capture_helpers(app->pid()).at(0).mode, "mix") << "a helper that died while capturing came back in another mode\n" << helpers_text();
    EXPECT_TRUE(capturing("mix", fed, 2, 30s)) << helpers_text();
    EXPECT_EQ(logged(health_log(), "audio_gave_up"), 0u) << helpers_text();

    json status = stop_and_read_status();
    EXPECT_EQ(status.value("audioMode", ""), "mix") << status;
    EXPECT_EQ(status.value("capture", ""), "live") << status;
    EXPECT_EQ(status.value("listening", false), true) << status;
}

TEST_F(CaptureE2E, CaptureComesBackByItselfWhenTheSoundServerDoes)
{
    ASSERT_TRUE(capturing("mix", 0, 1, 90s)) << helpers_text();

    // The server goes away: once every mode has failed, the card is told that capture stopped.
    pulse.kill_now();
    ASSERT_TRUE(until([&] { return logged(health_log(), "audio_gave_up") == 1; }, 60s)) << helpers_text();
    std::uint64_t const fed = samples_fed();
    EXPECT_TRUE(capture_helpers(app->pid()).size() <= 1) << helpers_text();

    // It comes back, and so does capture, in the mode asked for, without anyone asking.
    pulse.restart();
    ASSERT_TRUE(capturing("mix", fed, 2, 60s)) << "nothing captured after the sound server came back\n" << helpers_text();
    EXPECT_EQ(logged(health_log(), "audio_resumed"), 1u) << helpers_text();
    EXPECT_EQ(logged(health_log(), "audio_gave_up"), 1u) << helpers_text();

    json status = stop_and_read_status();
    EXPECT_EQ(status.value("audioMode", ""), "mix") << status;
    EXPECT_EQ(status.value("capture", ""), "live") << status;
    EXPECT_EQ(status.value("listening", false), true) << status;
}

// The sound server restarts while a mix capture runs, away for a moment or for longer: each time mix
// comes back with both of its sources within 10 s, not with whichever single source came up first.
TEST_F(CaptureE2E, AfterASoundServerRestartMixComesBackWithBothSources)
{
    ASSERT_TRUE(capturing("mix", 0, 1, 90s)) << helpers_text();
    for (auto away : { 300ms, 600ms, 1000ms, 1500ms, 3000ms }) {
        SCOPED_TRACE("the sound server away for " + std::to_string(away.count()) + " ms");
        auto const said = app->err().size();
        pulse.kill_now();
        // The outage itself: what the row is about, not a wait for something to happen.
        std::this_thread::sleep_for(away);
        pulse.restart();
        // One helper, in mix, that took both sources after the server came back.
        bool const both = until(
            [&] {
                std::string const since = app->err().substr(said);
                auto helpers = capture_helpers(app->pid());
                return helpers.size() == 1 && helpers[0].mode == "mix" && since.find("mic started") != std::string::npos
                    && since.find("system audio started") != std::string::npos;
            },
            10s);
        ASSERT_TRUE(both) << "mix did not come back with both sources\n" << helpers_text();
        ASSERT_TRUE(capturing("mix", samples_fed(), 1, 20s)) << helpers_text();
    }
    json status = stop_and_read_status();
    EXPECT_EQ(status.value("audioMode", ""), "mix") << status;
    EXPECT_EQ(status.value("capture", ""), "live") << status;
}

// The mix helper carries on with the microphone; the card is told that only the microphone is heard,
// not that all is well in mix.
TEST_F(MicrophoneOnlyE2E, AMixCaptureWithoutTheComputersSoundSaysItHearsTheMicrophoneOnly)
{
    ASSERT_TRUE(capturing("mix", 0, 2, 90s)) << helpers_text();
    ASSERT_TRUE(until([&] { return app->err().find("continuing with microphone only") != std::string::npos; }, 10s))
        << helpers_text();

    json status = stop_and_read_status();
    EXPECT_EQ(status.value("audioMode", ""), "mic") << status;
    EXPECT_EQ(status.value("capture", ""), "live") << status;
    EXPECT_EQ(status.value("listening", false), true) << status;
}

TEST_F(OutputOnlyE2E, AMixCaptureWithoutAMicrophoneSaysItHearsTheComputersSoundOnly)
{
    ASSERT_TRUE(capturing("mix", 0, 2, 90s)) << helpers_text();
    ASSERT_TRUE(until([&] { return app->err().find("no microphone input available") != std::string::npos; }, 10s)) << helpers_text();

    json status = stop_and_read_status();
    EXPECT_EQ(status.value("audioMode", ""), "system") << status;
    EXPECT_EQ(status.value("capture", ""), "live") << status;
}

// A computer with an output and no microphone. The start-up check says capture would hear the
// computer's sound (the start dialog and the card read that); and a mix capture that runs on that one
// source is restarted in mix after a wake from sleep, so that it can take a microphone again.
TEST_F(OutputOnlyE2E, TheCheckSaysTheComputersSoundIsThereAndAWakeAsksForMixAgain)
{
    ASSERT_TRUE(capturing("mix", 0, 1, 90s)) << helpers_text();
    ASSERT_TRUE(until([&] { return app->err().find("no microphone input available") != std::string::npos; }, 10s)) << helpers_text();
    auto checks = records_of(data() / "session.jsonl", "permissions");
    ASSERT_EQ(checks.size(), 1u) << read_text(data() / "session.jsonl");
    EXPECT_EQ(checks[0].value("mic", true), false) << checks[0];
    EXPECT_EQ(checks[0].value("output", false), true) << checks[0];
    EXPECT_EQ(checks[0].value("soundServer", false), true) << checks[0];

    // The computer sleeps: the application stops for longer than the watchdog's wake gap.
    int const before = capture_helpers(app->pid()).at(0).pid;
    app->signal(SIGSTOP);
    std::this_thread::sleep_for(6500ms); // the sleep itself
    app->signal(SIGCONT);
    ASSERT_TRUE(until([&] { return logged(health_log(), "wake_detected") >= 1; }, 20s)) << helpers_text();
    ASSERT_TRUE(until([&] { auto h = capture_helpers(app->pid()); return h.size() == 1 && h[0].pid != before; }, 20s)) << helpers_text();
    EXPECT_EQ(capture_helpers(app->pid()).at(0).mode, "mix") << "the wake restarted capture in the one source it had\n" << helpers_text();
    EXPECT_TRUE(capturing("mix", samples_fed(), 1, 20s)) << helpers_text();
}

// A microphone plugged in while a mix capture runs on the computer's sound alone: it is taken, and the
// card is told that both sides are heard.
TEST_F(OutputOnlyE2E, AMicrophoneAddedMidRunIsTakenAndTheCardSaysSo)
{
    ASSERT_TRUE(capturing("mix", 0, 1, 90s)) << helpers_text();
    ASSERT_TRUE(until([&] { return app->err().find("no microphone input available") != std::string::npos; }, 10s)) << helpers_text();
    ASSERT_EQ(pulse.run_client({ "pactl", "load-module", "module-sine-source", "source_name=latemic", "rate=48000", "frequency=660" }), 0);
    ASSERT_EQ(pulse.run_client({ "pactl", "set-default-source", "latemic" }), 0);
    ASSERT_TRUE(until([&] { return app->err().find("mic started") != std::string::npos; }, 15s)) << helpers_text();
    EXPECT_EQ(capture_helpers(app->pid()).at(0).mode, "mix") << helpers_text();
    json status = stop_and_read_status();
    EXPECT_EQ(status.value("audioMode", ""), "mix") << status;
    EXPECT_EQ(status.value("capture", ""), "live") << status;
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    e2e::start_deadline(std::chrono::seconds(560), "capture end-to-end run");
    e2e::Display display;
    return RUN_ALL_TESTS();
}
