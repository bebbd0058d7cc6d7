// How much of one core the helper takes. BM_ConvertAndMix runs the capture path's own code (two
// resamplers and the mixer) over one minute of audio; BM_HelperMixCapture runs the real helper in
// "mix" for LUMENFOLD_BENCH_CAPTURE_SECONDS (default 40) against a private PulseAudio daemon and
// reads its CPU time from the kernel. Both report "core_percent": CPU time over audio time.
#include "converter.hpp"
#include "pulse_daemon.hpp"
#include "signal.hpp"
#include "sink.hpp"

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <poll.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// An audio format paired with its interleaved float samples.
struct Stream {
    helper::AudioFormat format;
    std::vector<float> samples;
};

void BM_ConvertAndMix(benchmark::State& state)
{
    // Each iteration pushes one minute of audio in 2048-frame buffers, so core_percent divides by
    // these 60 seconds.
    constexpr double seconds = 60;
    constexpr std::size_t buffer_frames = 2048;
    // The microphone's rate and channel count come from the benchmark arguments; the system stream
    // stays at 48000 Hz stereo.
    const helper::AudioFormat mic_format { static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)) };
    const helper::AudioFormat sys_format { 48000, 2 };
    const std::vector<float> mic = testsupport::sine_float(440, mic_format.rate, mic_format.channels, static_cast<std::size_t>(mic_format.rate * seconds), 0.5);
    const std::vector<float> sys = testsupport::sine_float(660, sys_format.rate, sys_format.channels, static_cast<std::size_t>(sys_format.rate * seconds), 0.5);

    std::uint64_t frames_written = 0;
    // Process CPU time, in seconds, across all of its threads; the sine generation above is not
    // counted.
    const auto cpu_now = [] {
        timespec t {};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    };
    const double cpu_start = cpu_now();
    for (auto _ : state) {
        // The sink reads this clock through the lambda, so it sees audio time from a fixed start
        // rather than wall time; a fresh sink and converters each iteration keep runs independent.
        auto now = std::chrono::steady_clock::time_point(1000s);
        helper::Sink sink(
            helper::Mode::Mix, [&] { return now; }, [&](helper::Sink::Frames frames) { benchmark::DoNotOptimize(frames.data()); frames_written += frames.size() / helper::Sink::frame_samples; });
        helper::Converter mic_converter;
        helper::Converter sys_converter;
        // Both sources deliver 2048-frame buffers, interleaved in time as the two streams would.
        std::size_t mic_at = 0;
        std::size_t sys_at = 0;
        const std::size_t mic_total = mic.size() / mic_format.channels;
        const std::size_t sys_total = sys.size() / sys_format.channels;
        while (mic_at < mic_total || sys_at < sys_total) {
            const double mic_time = static_cast<double>(mic_at) / mic_format.rate;
            const double sys_time = static_cast<double>(sys_at) / sys_format.rate;
            // The stream that is behind in seconds goes next, or the only one left. Example: at
            // 44100 Hz after one buffer the microphone is at 2048/44100 ≈ 0.0464 s and the system
            // at 48000 Hz is at ≈ 0.0427 s, so the system buffer is fed.
            if (mic_at < mic_total && (mic_time <= sys_time || sys_at >= sys_total)) {
                const std::size_t n = std::min(buffer_frames, mic_total - mic_at);
                sink.add(mic_converter.convertToPCM16(std::span<const float>(mic).subspan(mic_at * mic_format.channels, n * mic_format.channels), mic_format),
                    helper::Source::Mic);
                mic_at += n;
            } else {
                const std::size_t n = std::min(buffer_frames, sys_total - sys_at);
                sink.add(sys_converter.convertToPCM16(std::span<const float>(sys).subspan(sys_at * sys_format.channels, n * sys_format.channels), sys_format),
                    helper::Source::System);
                sys_at += n;
            }
            // The clock moves to the earlier of the two positions as they stood before this
            // buffer, keeping it at or behind both streams.
            now = std::chrono::steady_clock::time_point(1000s) + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(std::min(mic_time, sys_time)));
        }
    }
    // Frames the sink wrote per iteration, that is per minute of input.
    state.counters["frames_per_minute"] = benchmark::Counter(static_cast<double>(frames_written) / static_cast<double>(state.iterations()));
    state.counters["audio_seconds"] = seconds;
    // CPU seconds per iteration over 60 audio seconds; for example 0.6 s of CPU per iteration is
    // 1%.
    state.counters["core_percent"] = 100.0 * (cpu_now() - cpu_start) / static_cast<double>(state.iterations()) / seconds;
}
BENCHMARK(BM_ConvertAndMix)->Args({ 48000, 1 })->Args({ 48000, 2 })->Args({ 44100, 2 })->Unit(benchmark::kMillisecond);

void BM_HelperMixCapture(benchmark::State& state)
{
    const char* configured = std::getenv("LUMENFOLD_BENCH_CAPTURE_SECONDS");
    // A value that parses to zero or less is raised to one second.
    const int seconds = configured ? std::max(1, std::atoi(configured)) : 40;
    for (auto _ : state) {
        testsupport::PulseDaemon daemon;
        // Something real on the output too: a tone looped into the monitored sink.
        const std::string wav = daemon.folder() + "/played.wav";
        // A five-second stereo tone, replayed for as long as the capture runs.
        testsupport::write_wav(wav, 44100, 2, testsupport::sine_int16(660, 44100, 2, 44100 * 5, 8000));

        testsupport::ChildOptions options;
        options.argv = { LUMENFOLD_AUDIO_HELPER_PATH, "mix" };
        options.env = daemon.client_env();
        options.stderr_path = daemon.folder() + "/helper.log";
        testsupport::Child helper(std::move(options));

        std::uint64_t bytes = 0;
        std::unique_ptr<testsupport::Child> player;
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + std::chrono::seconds(seconds);
        char buffer[65536];
        while (std::chrono::steady_clock::now() < end) {
            // A new player starts at first and whenever the previous one has ended, so the
            // monitored sink keeps receiving sound.
            if (!player || player->wait_for(0ms))
                player = daemon.start_client({ "paplay", "--device=outsink", wav });
            pollfd p { helper.stdout_fd(), POLLIN, 0 };
            // The 100 ms limit lets the loop check the deadline and the player even while the
            // helper writes nothing.
            if (::poll(&p, 1, 100) > 0) {
                const ssize_t n = ::read(helper.stdout_fd(), buffer, sizeof buffer);
                // End of file or a read error ends the capture early; elapsed then covers only the
                // time until then.
                if (n <= 0)
                    break;
                bytes += static_cast<std::uint64_t>(n);
            }
        }
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The helper is killed and reaped so that its resource usage covers its whole run.
        helper.signal(SIGKILL);
        const auto exit = helper.wait_for(5s);
        if (!exit) {
            state.SkipWithError("the helper did not end");
            return;
        }
        const auto cpu = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
        const double cpu_seconds = cpu(exit->usage.ru_utime) + cpu(exit->usage.ru_stime);
        state.SetIterationTime(elapsed);
        state.counters["capture_seconds"] = elapsed;
        state.counters["audio_seconds_out"] = static_cast<double>(bytes) / 32000.0;
        state.counters["cpu_seconds"] = cpu_seconds;
        state.counters["cpu_seconds_per_minute"] = cpu_seconds * 60.0 / elapsed;
        // Example: 0.8 CPU seconds over 40 seconds gives 1.2 seconds per minute and 2%.
        state.counters["core_percent"] = 100.0 * cpu_seconds / elapsed;
        state.counters["max_rss_kib"] = static_cast<double>(exit->usage.ru_maxrss);
    }
}
// One iteration whose reported time is the measured capture time, not the benchmark's own timing.
BENCHMARK(BM_HelperMixCapture)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}
