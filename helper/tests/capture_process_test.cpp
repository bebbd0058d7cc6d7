// lumenfold-audio in its capture modes, against the test program's private PulseAudio daemon. Standard output
// is a sequenced-packet socket, so every write of the helper arrives as one message of its own size.
#include "child.hpp"
#include "pulse_daemon.hpp"
#include "shared_pulse.hpp"
#include "signal.hpp"
#include "test_support/eventually.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <span>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::EnvChanges;
using testsupport::Microphone;
using testsupport::PulseDaemon;
using testsupport::PulseOptions;
using Samples = std::vector<std::int16_t>;

constexpr std::size_t frame_bytes = 640;
// A second of samples: what a stretch of one signal must hold at least to be measured.
constexpr std::size_t one_second = 16000;

EnvChanges helper_env(const PulseDaemon& daemon)
{
    EnvChanges env = daemon.client_env();
    env["DISPLAY"] = std::nullopt;
    return env;
}

struct Received {
    std::vector<std::size_t> sizes; // one entry per write of the helper
    std::string bytes;
};

class Capture {
public:
    Capture(const std::string& mode, EnvChanges env)
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair failed");
        testsupport::ChildOptions options;
        options.argv = { LUMENFOLD_AUDIO_HELPER_PATH, mode };
        options.env = std::move(env);
        options.stdout_fd = fds[1];
        m_socket = fds[0];
        child = std::make_unique<Child>(std::move(options));
        ::close(fds[1]);
    }

    ~Capture()
    {
        child.reset();
        close_reader();
    }

    void close_reader()
    {
        if (m_socket >= 0)
            ::close(m_socket);
        m_socket = -1;
    }

    // Reads the helper's writes until `frames` frames arrived or `limit` passed.
    Received read(std::size_t frames, std::chrono::milliseconds limit)
    {
        Received out;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::vector<char> buffer(65536);
        while (out.bytes.size() < frames * frame_bytes) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd p { m_socket, POLLIN, 0 };
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            const ssize_t n = ::recv(m_socket, buffer.data(), buffer.size(), 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            out.sizes.push_back(static_cast<std::size_t>(n));
            out.bytes.append(buffer.data(), static_cast<std::size_t>(n));
        }
        return out;
    }

    std::unique_ptr<Child> child;

private:
    int m_socket = -1;
};

// Every write holds whole frames, one or more.
void expect_whole_frames(const Received& received)
{
    for (std::size_t i = 0; i < received.sizes.size(); ++i) {
        ASSERT_GT(received.sizes[i], 0u) << "write " << i;
        ASSERT_EQ(received.sizes[i] % frame_bytes, 0u) << "write " << i;
    }
}

// The longest run of 20 ms frames that `holds`, without `margin` frames at either end.
Samples stretch_where(const Samples& samples, const std::function<bool(std::span<const std::int16_t>)>& holds, std::size_t margin)
{
    std::vector<bool> held;
    for (std::size_t i = 0; i + 320 <= samples.size(); i += 320)
        held.push_back(holds(std::span<const std::int16_t>(samples).subspan(i, 320)));
    std::size_t best_start = 0, best_len = 0;
    for (std::size_t i = 0; i < held.size();) {
        std::size_t j = i;
        while (j < held.size() && held[j])
            ++j;
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j + 1;
    }
    if (best_len <= 2 * margin)
        return {};
    return Samples(samples.begin() + static_cast<std::ptrdiff_t>((best_start + margin) * 320),
        samples.begin() + static_cast<std::ptrdiff_t>((best_start + best_len - margin) * 320));
}

// The longest run of frames whose peak exceeds `threshold`, without `margin` frames at either end.
Samples loud_stretch(const Samples& samples, int threshold, std::size_t margin)
{
    return stretch_where(
        samples,
        [threshold](std::span<const std::int16_t> frame) {
            return std::any_of(frame.begin(), frame.end(), [threshold](std::int16_t v) { return std::abs(int { v }) > threshold; });
        },
        margin);
}

// A 660 Hz tone at 44.1 kHz stereo: another rate and another pitch than the microphone's.
std::string played_tone(const std::string& folder, double seconds)
{
    const std::string path = folder + "/played.wav";
    const auto frames = static_cast<std::size_t>(44100 * seconds);
    testsupport::write_wav(path, 44100, 2, testsupport::sine_int16(660, 44100, 2, frames, 12000));
    return path;
}

// What a PulseAudio command-line client prints, run against the daemon.
std::string client_output(const PulseDaemon& daemon, std::vector<std::string> argv)
{
    testsupport::ChildOptions options;
    options.argv = std::move(argv);
    options.env = daemon.client_env();
    return testsupport::run(std::move(options), 10s).out;
}

// The first number of the first line of `pactl list short <what>` that contains `needle`.
std::string short_list_index(const PulseDaemon& daemon, const std::string& what, const std::string& needle)
{
    std::istringstream lines(client_output(daemon, { "pactl", "list", "short", what }));
    for (std::string line; std::getline(lines, line);) {
        if (line.find(needle) != std::string::npos)
            return line.substr(0, line.find('\t'));
    }
    return "";
}

bool holds_tone(std::span<const std::int16_t> frame, double frequency, double above)
{
    return testsupport::tone_amplitude(frame, frequency, 16000) > above;
}

// Reads on until the capture holds at least a second of frames that each satisfy `holds`, or `limit`
// passes; returns that stretch (empty when it never came).
Samples read_until_stretch(Capture& capture, const std::function<bool(std::span<const std::int16_t>)>& holds, std::chrono::milliseconds limit)
{
    Samples all;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const Received received = capture.read(25, 2s);
        const Samples more = testsupport::samples_from_bytes(received.bytes);
        all.insert(all.end(), more.begin(), more.end());
        Samples stretch = stretch_where(all, holds, 2);
        if (stretch.size() >= one_second)
            return stretch;
    }
    return {};
}

std::size_t count_of(const std::string& text, const std::string& needle)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

// Reads on, so that a full socket never holds the helper up, until its standard error holds `line` at
// least `times` times; false when `limit` passed or the helper ended first.
bool read_until_said(Capture& capture, const std::string& line, std::size_t times, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (count_of(capture.child->stderr_text(), line) < times) {
        if (std::chrono::steady_clock::now() >= deadline || capture.child->wait_for(0ms))
            return false;
        capture.read(5, 200ms);
    }
    return true;
}

// A headset's microphone plugged in: a 440 Hz tone on a sink of its own, whose monitor feeds the new
// default source "mic".
void plug_in_microphone(const PulseDaemon& daemon)
{
    for (const std::vector<std::string>& command : std::vector<std::vector<std::string>> {
             { "pactl", "load-module", "module-null-sink", "sink_name=micsink", "rate=48000", "channels=1" },
             { "pactl", "load-module", "module-sine", "sink=micsink", "frequency=440" },
             { "pactl", "load-module", "module-remap-source", "source_name=mic", "master=micsink.monitor" },
             { "pactl", "set-default-source", "mic" } })
        ASSERT_EQ(daemon.run_client(command), 0) << command[2];
}

// A source alone is at its full level, above what either reaches in the mean of both; over one 20 ms
// frame the other tone's bin still catches a few percent of it.
bool mic_alone(std::span<const std::int16_t> frame)
{
    return holds_tone(frame, 440, 12000) && !holds_tone(frame, 660, 3000);
}

bool output_alone(std::span<const std::int16_t> frame)
{
    return holds_tone(frame, 660, 9000) && !holds_tone(frame, 440, 3000);
}

bool mic_and_output(std::span<const std::int16_t> frame)
{
    return holds_tone(frame, 440, 4000) && holds_tone(frame, 660, 3000);
}

TEST(HelperCapture, MicWritesWholeFramesOfAClean440HzTone)
{
    PulseDaemon& daemon = testsupport::shared_pulse();
    Capture capture("mic", helper_env(daemon));
    const Received received = capture.read(150, 20s);
    ASSERT_GE(received.bytes.size(), 150 * frame_bytes) << capture.child->stderr_text();
    expect_whole_frames(received);
    // A buffer of the sound server holds several frames, and they go out together: one wake-up of the
    // reader rather than one per frame.
    EXPECT_TRUE(std::any_of(received.sizes.begin(), received.sizes.end(), [](std::size_t n) { return n > frame_bytes; }))
        << received.sizes.size() << " writes, each of one frame";

    // Past the first 0.4 s (the resampler's start), every sample follows one sine: a sample lost,
    // repeated or shifted at any buffer boundary would break the recurrence by thousands.
    const Samples samples = testsupport::samples_from_bytes(received.bytes);
    const auto steady = std::span<const std::int16_t>(samples).subspan(6400);
    const testsupport::SineFit fit = testsupport::fit_sine(steady, 16000);
    EXPECT_NEAR(fit.frequency, 440.0, 0.5);
    EXPECT_LT(fit.max_deviation, 8.0);
    EXPECT_GT(testsupport::tone_amplitude(steady, 440, 16000), 1000.0);

    const std::string log = capture.child->stderr_text();
    EXPECT_NE(log.find("[helper] mic started 48000 Hz ch=1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[helper] tap: "), std::string::npos) << log;
}

// What is played on the output, in system mode and in mix on a server with no input device. Such a
// server offers the output's monitor as its default source: that is the computer's sound, not a
// microphone, so mix carries on with the output alone, at its full level.
TEST(HelperCapture, SystemAndMixWithoutAMicrophoneCarryWhatIsPlayedOnTheOutput)
{
    PulseDaemon& daemon = testsupport::shared_pulse({ .null_sink = true, .microphone = Microphone::Absent });
    const std::string wav = played_tone(daemon.folder(), 4);
    for (const std::string mode : { "system", "mix" }) {
        SCOPED_TRACE(mode);
        Capture capture(mode, helper_env(daemon));
        ASSERT_TRUE(capture.child->wait_stderr("[helper] system audio started\n", 10s)) << capture.child->stderr_text();
        auto player = daemon.start_client({ "paplay", "--device=outsink", wav });

        const Received received = capture.read(250, 20s);
        ASSERT_GE(received.bytes.size(), 250 * frame_bytes) << capture.child->stderr_text();
        expect_whole_frames(received);
        const Samples tone = loud_stretch(testsupport::samples_from_bytes(received.bytes), 3000, 10);
        ASSERT_GE(tone.size(), one_second) << "at least a second of the played tone";
        const testsupport::SineFit fit = testsupport::fit_sine(tone, 16000);
        EXPECT_NEAR(fit.frequency, 660.0, 0.5);
        EXPECT_NEAR(testsupport::tone_amplitude(tone, 660, 16000), 12000.0, 1200.0);
        EXPECT_LT(fit.max_deviation, 60.0);
        const std::string log = capture.child->stderr_text();
        EXPECT_EQ(log.find("[helper] mic started"), std::string::npos) << log;
        if (mode == "mix") {
            EXPECT_NE(log.find("[helper] no microphone input available\n"), std::string::npos) << log;
        }
    }
}

TEST(HelperCapture, MixHoldsTheMicrophoneAndTheOutput)
{
    PulseDaemon& daemon = testsupport::shared_pulse();
    const std::string wav = played_tone(daemon.folder(), 4);
    Capture capture("mix", helper_env(daemon));
    ASSERT_TRUE(capture.child->wait_stderr("[helper] system audio started\n", 10s)) << capture.child->stderr_text();
    auto player = daemon.start_client({ "paplay", "--device=outsink", wav });

    const Received received = capture.read(250, 20s);
    ASSERT_GE(received.bytes.size(), 250 * frame_bytes) << capture.child->stderr_text();
    expect_whole_frames(received);
    const Samples samples = testsupport::samples_from_bytes(received.bytes);
    // While both play, the mean of the two holds each at half its level. A source whose samples stop
    // coming for a second, which a loaded machine's sound server can cause, leaves the other written
    // alone at its full level: the run measured is one whose every frame holds both tones. An output
    // that comes late has silence in its place until it comes, which moves its tone's phase, so the
    // levels are the median of each frame's.
    const Samples both = stretch_where(samples, mic_and_output, 10);
    ASSERT_GE(both.size(), one_second) << "at least a second with both signals";
    auto median_level = [&](double frequency) {
        std::vector<double> levels;
        for (std::size_t at = 0; at + 320 <= both.size(); at += 320)
            levels.push_back(testsupport::tone_amplitude(std::span<const std::int16_t>(both).subspan(at, 320), frequency, 16000));
        std::nth_element(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 2), levels.end());
        return levels[levels.size() / 2];
    };
    const double mic_level = median_level(440);
    const double output_level = median_level(660);
    EXPECT_NEAR(mic_level, 8192.0, 900.0);
    EXPECT_NEAR(output_level, 6000.0, 900.0);
    EXPECT_NE(capture.child->stderr_text().find("[helper] mic started 48000 Hz ch=1\n"), std::string::npos);
}

TEST(HelperCapture, MixCarriesOnWithTheMicrophoneWhenThereIsNoOutputToMonitor)
{
    PulseDaemon& daemon = testsupport::shared_pulse({ .null_sink = false, .microphone = Microphone::SineSource });
    Capture capture("mix", helper_env(daemon));
    const Received received = capture.read(100, 20s);
    ASSERT_GE(received.bytes.size(), 100 * frame_bytes) << capture.child->stderr_text();
    expect_whole_frames(received);

    const Samples samples = testsupport::samples_from_bytes(received.bytes);
    const auto steady = std::span<const std::int16_t>(samples).subspan(6400);
    EXPECT_NEAR(testsupport::fit_sine(steady, 16000).frequency, 440.0, 0.5);
    EXPECT_NEAR(testsupport::tone_amplitude(steady, 440, 16000), 16384.0, 500.0) << "the microphone alone, at full level";
    const std::string log = capture.child->stderr_text();
    EXPECT_NE(log.find("[helper] system capture failed: "), std::string::npos) << log;
    EXPECT_NE(log.find("[helper] continuing with microphone only\n"), std::string::npos) << log;
}

TEST(HelperCapture, AStalledMicrophoneEndsTheHelperWithStatus5AfterFiveSeconds)
{
    PulseDaemon& daemon = testsupport::shared_pulse();
    Capture capture("mic", helper_env(daemon));
    ASSERT_GE(capture.read(10, 20s).bytes.size(), 10 * frame_bytes) << capture.child->stderr_text();

    // A suspended device delivers nothing, as a microphone that hangs.
    ASSERT_EQ(daemon.run_client({ "pactl", "suspend-sink", "micsink", "1" }), 0);
    const auto stalled = std::chrono::steady_clock::now();
    const auto exit = capture.child->wait_for(20s);
    ASSERT_TRUE(exit) << "the watchdog did not end the helper";
    const auto waited = std::chrono::steady_clock::now() - stalled;
    EXPECT_EQ(exit->code, 5);
    EXPECT_GE(waited, 4s);
    EXPECT_NE(capture.child->finish_stderr().find("[helper] mic silent: no tap buffers\n"), std::string::npos);
}

TEST(HelperCapture, SystemAudioThatStopsWithAnErrorEndsTheHelperWithStatus4)
{
    PulseDaemon& daemon = testsupport::shared_pulse({ .null_sink = true, .microphone = Microphone::Absent });
    Capture capture("system", helper_env(daemon));
    ASSERT_TRUE(capture.child->wait_stderr("[helper] system audio started\n", 10s)) << capture.child->stderr_text();

    ASSERT_EQ(daemon.run_client({ "pactl", "unload-module", "module-null-sink" }), 0);
    const auto exit = capture.child->wait_for(15s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 4);
    EXPECT_NE(capture.child->finish_stderr().find("[helper] system capture stopped: "), std::string::npos);
}

TEST(HelperCapture, EndsBySigpipeWhenItsReaderIsGone)
{
    PulseDaemon& daemon = testsupport::shared_pulse();
    // Started with SIGPIPE ignored, as a parent that ignores it for its own sockets would pass it on;
    // the helper must end all the same.
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    Capture capture("mic", helper_env(daemon));
    ::sigaction(SIGPIPE, &previous, nullptr);
    ASSERT_GE(capture.read(5, 20s).bytes.size(), 5 * frame_bytes) << capture.child->stderr_text();

    capture.close_reader();
    const auto exit = capture.child->wait_for(10s);
    ASSERT_TRUE(exit) << "the helper kept recording with nobody reading";
    EXPECT_EQ(exit->signal, SIGPIPE);
}

TEST(HelperCapture, FailedStartsEndWithTheirStatus)
{
    testsupport::TempDir nowhere;
    const EnvChanges no_server = { { "PULSE_SERVER", "unix:" + nowhere.path() + "/no-socket" }, { "DISPLAY", std::nullopt } };
    PulseDaemon& without_output = testsupport::shared_pulse({ .null_sink = false, .microphone = Microphone::SineSource });

    // A server that takes the connection and never answers.
    const std::string mute_path = nowhere.path() + "/mute";
    const int mute = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", mute_path.c_str());
    ASSERT_EQ(::bind(mute, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(mute, 4), 0);
    const EnvChanges mute_server = { { "PULSE_SERVER", "unix:" + mute_path }, { "DISPLAY", std::nullopt } };

    const struct {
        const char* mode;
        EnvChanges env;
        int status;
        const char* line;
    } cases[] = {
        { "mic", no_server, 3, "[helper] mic start failed: " },
        { "mix", no_server, 3, "[helper] mic start failed: " },
        { "system", no_server, 5, "[helper] system capture failed: " },
        { "system", helper_env(without_output), 5, "[helper] system capture failed: " },
        { "mic", mute_server, 3, "[helper] mic start failed: the sound server did not answer within 5 s\n" },
    };
    for (const auto& c : cases) {
        Capture capture(c.mode, c.env);
        const Received received = capture.read(1, 15s);
        const auto exit = capture.child->wait_for(15s);
        ASSERT_TRUE(exit) << c.mode;
        EXPECT_EQ(exit->code, c.status) << c.mode;
        EXPECT_TRUE(received.bytes.empty()) << c.mode;
        const std::string log = capture.child->finish_stderr();
        EXPECT_NE(log.find(c.line), std::string::npos) << c.mode << ": " << log;
    }
    ::close(mute);
}

// The system audio is what the computer plays, wherever it plays it: the output the desktop's sound
// settings switch to (the stream moved along, as a headset that connects does), and an output a
// call program picked for itself while the default stays elsewhere.
TEST(HelperCapture, SystemAudioFollowsTheDefaultOutputWhenItIsSwitched)
{
    PulseDaemon& daemon = testsupport::shared_pulse({ .null_sink = true, .microphone = Microphone::Absent });
    ASSERT_EQ(daemon.run_client({ "pactl", "load-module", "module-null-sink", "sink_name=othersink", "rate=48000", "channels=2" }), 0);
    const std::string wav = played_tone(daemon.folder(), 15);
    Capture capture("system", helper_env(daemon));
    ASSERT_TRUE(capture.child->wait_stderr("[helper] system audio started\n", 10s)) << capture.child->stderr_text();
    auto player = daemon.start_client({ "paplay", "--device=outsink", wav });
    auto loud = [](std::span<const std::int16_t> frame) { return holds_tone(frame, 660, 8000); };
    ASSERT_GE(read_until_stretch(capture, loud, 10s).size(), one_second) << "the tone on the default output";

    std::string stream;
    ASSERT_TRUE(test_support::eventually([&] { return !(stream = short_list_index(daemon, "sink-inputs", "")).empty(); }, 5s));
    ASSERT_EQ(daemon.run_client({ "pactl", "set-default-sink", "othersink" }), 0);
    ASSERT_EQ(daemon.run_client({ "pactl", "move-sink-input", stream, "othersink" }), 0);
    const auto switched = std::chrono::steady_clock::now();

    // The tone comes back at its own level (not doubled, not lost), well within a few seconds.
    const Samples after = read_until_stretch(capture, loud, 8s);
    ASSERT_GE(after.size(), one_second) << "the tone after the switch; " << capture.child->stderr_text();
    EXPECT_LT(std::chrono::steady_clock::now() - switched, 5s);
    EXPECT_NEAR(testsupport::fit_sine(after, 16000).frequency, 660.0, 0.5);
    // The stretch may join the tone's last moments before the move to its first after it, and the phase
    // jump between them lowers the fitted level; a doubled tone would be near 24000.
    EXPECT_NEAR(testsupport::tone_amplitude(after, 660, 16000), 12000.0, 3000.0);
    EXPECT_FALSE(capture.child->wait_for(0ms)) << capture.child->stderr_text();
}

TEST(HelperCapture, SystemAudioHearsAStreamOnAnOutputThatIsNotTheDefault)
{
    PulseDaemon& daemon = testsupport::shared_pulse({ .null_sink = true, .microphone = Microphone::Absent });
    ASSERT_EQ(daemon.run_client({ "pactl", "load-module", "module-null-sink", "sink_name=othersink", "rate=48000", "channels=2" }), 0);
    const std::string wav = played_tone(daemon.folder(), 10);
    for (const std::string mode : { "system", "mix" }) {
        SCOPED_TRACE(mode);
        Capture capture(mode, helper_env(daemon));
        ASSERT_TRUE(capture.child->wait_stderr("[helper] system audio started\n", 10s)) << capture.child->stderr_text();
        auto player = daemon.start_client({ "paplay", "--device=othersink", wav });

        const Samples tone = read_until_stretch(capture, [](std::span<const std::int16_t> frame) { return holds_tone(frame, 660, 8000); }, 10s);
        ASSERT_GE(tone.size(), one_second) << capture.child->stderr_text();
        EXPECT_NEAR(testsupport::fit_sine(tone, 16000).frequency, 660.0, 0.5);
        // The default output plays silence into the sum, which leaves the tone at its level.
        EXPECT_NEAR(testsupport::tone_amplitude(tone, 660, 16000), 12000.0, 1200.0);
    }
}

// A filter output (an effects sink, echo cancellation) made the default plays what it is given into
// the output it is made on. What is played into it is captured once: at its own level, with no
// delayed copy of it, and a call program on an unrelated output is still heard beside it. Noise
// shows a second copy whatever the delay between the two, where a tone's copies could cancel or
// reinforce each other.
TEST(HelperCapture, SoundPlayedIntoAFilterOutputIsCapturedOnce)
{
    PulseDaemon& daemon = testsupport::shared_pulse(); // echo cancellation needs the microphone too
    ASSERT_EQ(daemon.run_client({ "pactl", "load-module", "module-null-sink", "sink_name=othersink", "rate=48000", "channels=2" }), 0);
    const std::string noise = daemon.folder() + "/noise.wav";
    constexpr double noise_level = 5000;
    testsupport::write_wav(noise, 16000, 1, testsupport::noise_int16(16000, 1, 16000 * 10, noise_level, 3000));
    // The call's tone comes while the noise plays, for a few seconds: the noise is measured alone
    // before or after it.
    const std::string call = daemon.folder() + "/call.wav";
    Samples call_samples(44100 * 2 * 3, 0);
    const Samples call_tone = testsupport::sine_int16(660, 44100, 2, 44100 * 3, 12000);
    call_samples.insert(call_samples.end(), call_tone.begin(), call_tone.end());
    testsupport::write_wav(call, 44100, 2, call_samples);
    auto noise_alone = [&](std::span<const std::int16_t> frame) { return testsupport::rms(frame) > noise_level / 2 && !holds_tone(frame, 660, 3000); };
    auto call_heard = [](std::span<const std::int16_t> frame) { return holds_tone(frame, 660, 8000); };

    const struct {
        const char* filter;
        std::vector<std::string> load;
    } cases[] = {
        { "effects", { "pactl", "load-module", "module-remap-sink", "sink_name=fx", "master=outsink" } },
        { "echo cancellation",
            { "pactl", "load-module", "module-echo-cancel", "sink_name=fx", "sink_master=outsink", "source_name=fxsource", "source_master=mic" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        const std::string module = client_output(daemon, c.load);
        ASSERT_FALSE(module.empty()) << "the filter did not load";
        ASSERT_EQ(daemon.run_client({ "pactl", "set-default-sink", "fx" }), 0);
        {
            Capture capture("system", helper_env(daemon));
            ASSERT_TRUE(capture.child->wait_stderr("[helper] system audio started\n", 10s)) << capture.child->stderr_text();
            auto noise_player = daemon.start_client({ "paplay", "--device=fx", noise });
            auto call_player = daemon.start_client({ "paplay", "--device=othersink", call });

            Samples all, heard, beside;
            const auto deadline = std::chrono::steady_clock::now() + 15s;
            while ((heard.size() < 16000 || beside.size() < 16000) && std::chrono::steady_clock::now() < deadline) {
                const Samples more = testsupport::samples_from_bytes(capture.read(25, 2s).bytes);
                all.insert(all.end(), more.begin(), more.end());
                heard = stretch_where(all, noise_alone, 2);
                beside = stretch_where(all, call_heard, 2);
            }
            ASSERT_GE(heard.size(), 16000u) << "a second of the noise alone; " << capture.child->stderr_text();
            const auto second = std::span<const std::int16_t>(heard).first(16000);
            EXPECT_NEAR(testsupport::rms(second), noise_level, 0.12 * noise_level) << "a copy summed in is 1.4 times as loud";
            EXPECT_LT(testsupport::strongest_echo(second, 32, 2400), 0.2) << "a copy 2 to 150 ms later";
            ASSERT_GE(beside.size(), 16000u) << "a second of the call on the other output; " << capture.child->stderr_text();
            EXPECT_NEAR(testsupport::tone_amplitude(beside, 660, 16000), 12000.0, 1200.0);
            EXPECT_FALSE(capture.child->wait_for(0ms)) << capture.child->stderr_text();
        }
        ASSERT_EQ(daemon.run_client({ "pactl", "set-default-sink", "outsink" }), 0);
        ASSERT_EQ(daemon.run_client({ "pactl", "unload-module", module.substr(0, module.find('\n')) }), 0);
    }
}

// A headset plugged in during a mix capture that had no microphone: its microphone becomes the
// default source and is taken, without a restart.
TEST(HelperCapture, MixWithoutAMicrophoneTakesOneThatAppears)
{
    PulseDaemon& daemon = testsupport::shared_pulse({ .null_sink = true, .microphone = Microphone::Absent });
    Capture capture("mix", helper_env(daemon));
    ASSERT_TRUE(capture.child->wait_stderr("[helper] system audio started\n", 10s)) << capture.child->stderr_text();
    ASSERT_NE(capture.child->stderr_text().find("[helper] no microphone input available\n"), std::string::npos);
    ASSERT_GE(capture.read(10, 10s).bytes.size(), 10 * frame_bytes);

    ASSERT_NO_FATAL_FAILURE(plug_in_microphone(daemon));

    const Samples voice = read_until_stretch(capture, [](std::span<const std::int16_t> frame) { return holds_tone(frame, 440, 4000); }, 10s);
    ASSERT_GE(voice.size(), one_second) << "the new microphone's tone; " << capture.child->stderr_text();
    EXPECT_NEAR(testsupport::fit_sine(voice, 16000).frequency, 440.0, 0.5);
    // Mixed with the output's silence: half its level.
    EXPECT_NEAR(testsupport::tone_amplitude(voice, 440, 16000), 8192.0, 900.0);
    EXPECT_NE(capture.child->stderr_text().find("[helper] mic started 48000 Hz ch=1\n"), std::string::npos) << capture.child->stderr_text();
}

// Mix loses the microphone, gets it back, loses the output and gets that back, and at every step
// carries what is there, saying so on standard error.
TEST(HelperCapture, MixCarriesOnWhenOneSourceGoesAndTakesItBack)
{
    PulseDaemon& daemon = testsupport::shared_pulse();
    const std::string wav = played_tone(daemon.folder(), 60);
    Capture capture("mix", helper_env(daemon));
    ASSERT_TRUE(capture.child->wait_stderr("[helper] system audio started\n", 10s)) << capture.child->stderr_text();
    auto player = daemon.start_client({ "paplay", "--device=outsink", wav });

    // The microphone is the whole headset: its source and the sink that feeds it go and come together.
    auto run = [&](const std::vector<std::string>& command) { ASSERT_EQ(daemon.run_client(command), 0) << command[1] << " " << command[2]; };
    auto mic_goes = [&] {
        run({ "pactl", "unload-module", short_list_index(daemon, "modules", "source_name=mic") });
        run({ "pactl", "unload-module", "module-sine" });
        run({ "pactl", "unload-module", short_list_index(daemon, "modules", "sink_name=micsink") });
    };
    auto mic_comes = [&] { plug_in_microphone(daemon); };

    const struct {
        const char* step;
        std::function<void()> change;
        const char* line;
        std::function<bool(std::span<const std::int16_t>)> heard;
    } steps[] = {
        { "both at first", [] {}, "[helper] mic started 48000 Hz ch=1\n", mic_and_output },
        { "the microphone goes", mic_goes, "[helper] no microphone input available\n", output_alone },
        { "the microphone comes back", mic_comes, "[helper] mic started 48000 Hz ch=1\n", mic_and_output },
        { "the output goes",
            [&] {
                // Stopped first: the server would move it to the sink that is left, the microphone's.
                player.reset();
                run({ "pactl", "unload-module", short_list_index(daemon, "modules", "sink_name=outsink") });
            },
            "[helper] continuing with microphone only\n", mic_alone },
        { "the output comes back",
            [&] {
                run({ "pactl", "load-module", "module-null-sink", "sink_name=outsink", "rate=48000", "channels=2" });
                run({ "pactl", "set-default-sink", "outsink" });
                player = daemon.start_client({ "paplay", "--device=outsink", wav });
            },
            "[helper] system audio started\n", mic_and_output },
    };
    std::map<std::string, std::size_t> seen;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.step);
        step.change();
        const std::size_t expected = ++seen[step.line];
        ASSERT_TRUE(test_support::eventually([&] { return count_of(capture.child->stderr_text(), step.line) >= expected; }, 10s))
            << capture.child->stderr_text();
        ASSERT_GE(read_until_stretch(capture, step.heard, 10s).size(), one_second) << capture.child->stderr_text();
    }
    EXPECT_FALSE(capture.child->wait_for(0ms)) << capture.child->stderr_text();
}

// A microphone whose stream stays open but sends nothing (a suspended device, as a Bluetooth headset
// whose link stalls) is set aside in mix as a microphone that went: the line the application reads,
// the computer's sound carried on alone, no end of the helper. It is taken back when it sends again.
// Whether it is silent from the start or was taken mid-run, it is watched.
TEST(HelperCapture, MixSetsAsideAMicrophoneThatStopsSendingAndTakesItBack)
{
    const std::string no_mic = "[helper] no microphone input available\n";
    const std::string mic_started = "[helper] mic started 48000 Hz ch=1\n";
    const struct {
        const char* name;
        Microphone at_start;
    } cases[] = { { "silent from the start", Microphone::Tone }, { "taken mid-run, then silent", Microphone::Absent } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PulseDaemon& daemon = testsupport::shared_pulse({ .null_sink = true, .microphone = c.at_start });
        const std::string wav = played_tone(daemon.folder(), 60);
        const std::vector<std::string> suspend = { "pactl", "suspend-source", "mic", "1" };
        if (c.at_start == Microphone::Tone) {
            ASSERT_EQ(daemon.run_client(suspend), 0);
        }
        Capture capture("mix", helper_env(daemon));
        ASSERT_TRUE(capture.child->wait_stderr("[helper] system audio started\n", 10s)) << capture.child->stderr_text();
        auto player = daemon.start_client({ "paplay", "--device=outsink", wav });
        if (c.at_start == Microphone::Absent) {
            ASSERT_TRUE(read_until_said(capture, no_mic, 1, 10s)) << capture.child->stderr_text();
            ASSERT_NO_FATAL_FAILURE(plug_in_microphone(daemon));
            ASSERT_TRUE(read_until_said(capture, mic_started, 1, 10s)) << capture.child->stderr_text();
            ASSERT_GE(read_until_stretch(capture, mic_and_output, 10s).size(), one_second) << capture.child->stderr_text();
            ASSERT_EQ(daemon.run_client(suspend), 0);
        }

        const std::size_t said_gone = count_of(capture.child->stderr_text(), no_mic);
        ASSERT_TRUE(read_until_said(capture, no_mic, said_gone + 1, 15s)) << "the silent microphone was not set aside; " << capture.child->stderr_text();
        ASSERT_GE(read_until_stretch(capture, output_alone, 10s).size(), one_second) << capture.child->stderr_text();

        const std::size_t said_started = count_of(capture.child->stderr_text(), mic_started);
        ASSERT_EQ(daemon.run_client({ "pactl", "suspend-source", "mic", "0" }), 0);
        ASSERT_TRUE(read_until_said(capture, mic_started, said_started + 1, 10s)) << "the microphone was not taken back; " << capture.child->stderr_text();
        ASSERT_GE(read_until_stretch(capture, mic_and_output, 10s).size(), one_second) << capture.child->stderr_text();
        EXPECT_FALSE(capture.child->wait_for(0ms)) << capture.child->stderr_text();
        EXPECT_EQ(count_of(capture.child->stderr_text(), no_mic), said_gone + 1) << capture.child->stderr_text();
    }
}

// Without its server the helper can capture nothing more; it says so and ends at once, with the
// status of the source the application then does without.
TEST(HelperCapture, LosingTheSoundServerEndsTheHelperAtOnce)
{
    const struct {
        const char* mode;
        int status;
    } cases[] = { { "mic", 5 }, { "mix", 4 }, { "system", 4 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        PulseDaemon& daemon = testsupport::shared_pulse();
        Capture capture(c.mode, helper_env(daemon));
        ASSERT_GE(capture.read(5, 20s).bytes.size(), 5 * frame_bytes) << capture.child->stderr_text();
        daemon.kill_now();
        const auto exit = capture.child->wait_for(3s);
        ASSERT_TRUE(exit) << "still running after the server went; " << capture.child->stderr_text();
        EXPECT_EQ(exit->code, c.status);
        EXPECT_NE(capture.child->finish_stderr().find("[helper] sound server connection lost: "), std::string::npos);
        daemon.restart();
    }
}

}
