#include "capture.hpp"

#include "converter.hpp"
#include "log.hpp"
#include "pulse.hpp"
#include "system_mix.hpp"
#include "watchdog.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string>

namespace helper {

namespace {

enum ExitStatus : int {
    MicStartFailed = 3,
    SystemStopped = 4,
    NoAudio = 5,
    // Not a status: the reader of standard output is gone.
    ReaderGone = -1,
};

// Exit requests from the PulseAudio thread are carried out on the main thread, which is never
// blocked by a slow reader. The same thread wakes the main thread when the microphone watchdog has a
// new moment to wait for: a microphone taken, or one that sends again after a silence.
class MainWake {
public:
    void request(int status)
    {
        {
            std::lock_guard guard(lock);
            if (!requested)
                requested = status;
        }
        changed.notify_one();
    }

    void watch_changed()
    {
        {
            std::lock_guard guard(lock);
            ++watch_changes;
        }
        changed.notify_one();
    }

    // Read before the watchdog is asked how long to wait, so that a change after it cuts the wait short.
    std::uint64_t watch_seen()
    {
        std::lock_guard guard(lock);
        return watch_changes;
    }

    // Waits until an exit request, a watchdog change after `seen`, or `interval` (without one, no limit).
    std::optional<int> wait(std::optional<std::chrono::steady_clock::duration> interval, std::uint64_t seen)
    {
        std::unique_lock guard(lock);
        auto woken = [&] { return requested.has_value() || watch_changes != seen; };
        if (interval)
            changed.wait_for(guard, *interval, woken);
        else
            changed.wait(guard, woken);
        return requested;
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    std::optional<int> requested;
    std::uint64_t watch_changes = 0;
};

[[noreturn]] void end_process(int status)
{
    // Everything written so far went out with plain write calls; nothing is buffered. Skipping the
    // destructors avoids tearing down the sink while the PulseAudio thread may still be inside it.
    std::_Exit(status);
}

// Ends the process as any pipeline stage whose reader went away: by SIGPIPE. The write that found
// the pipe broken ran on the PulseAudio thread, which blocks every signal, so the kernel's own
// SIGPIPE never arrived; the main thread raises it with the default action.
[[noreturn]] void end_by_broken_pipe()
{
    std::signal(SIGPIPE, SIG_DFL);
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr);
    std::raise(SIGPIPE);
    std::_Exit(128 + SIGPIPE);
}

std::chrono::steady_clock::time_point steady_now()
{
    return std::chrono::steady_clock::now();
}

// The application reads these two lines to know whether a microphone is heard.
void say_mic_started(AudioFormat format)
{
    log("mic started " + std::to_string(format.rate) + " Hz ch=" + std::to_string(format.channels));
}

void say_no_microphone()
{
    log("no microphone input available");
}

}

void run_capture(Mode mode)
{
    static MainWake wake;
    // Other write errors are dropped, but a reader that is gone ends the helper: it must not go on
    // recording the microphone into a broken pipe after the application went away.
    static Sink sink(
        mode, steady_now,
        [](Sink::Frames frames) {
            if (!write_frames_to_stdout(frames) && errno == EPIPE)
                wake.request(ReaderGone);
        },
        Sink::helper_batch);
    // Watches every microphone taken. In mix one that falls silent is set aside as one that went, and
    // the output carries on; with only a microphone to capture, its silence ends the helper.
    static TapWatchdog tapWatch(steady_now);
    static Converter mic_converter;
    // Everything below is used on the PulseAudio thread only: one converter per output stream, and
    // the sum of the outputs that is the system audio.
    static std::map<std::uint64_t, std::unique_ptr<Converter>> output_converters;
    static SystemMix outputs(steady_now, [](std::span<const std::int16_t> samples) { sink.add(samples, Source::System); });
    static pulse::Client client;
    static const Mode capture_mode = mode;

    const bool wants_mic = mode != Mode::System;
    const bool wants_system = mode != Mode::Mic;

    if (std::string error = client.connect(pulse::Autospawn::Yes); !error.empty()) {
        if (wants_mic) {
            log("mic start failed: " + error);
            end_process(MicStartFailed);
        }
        log("system capture failed: " + error);
        end_process(NoAudio);
    }

    pulse::FollowHandlers handlers;
    handlers.on_mic_buffer = [](std::span<const float> buffer, AudioFormat format) {
        const std::span<const std::int16_t> samples = mic_converter.convertToPCM16(buffer, format);
        // A microphone set aside for its silence is taken back with its first buffer.
        const std::uint64_t count = tapWatch.note([&] {
            say_mic_started(format);
            wake.watch_changed();
        });
        // The resampler legitimately holds back small buffers, so an empty result is logged only
        // when the conversion failed.
        if (count == 1 || count % 50 == 0 || mic_converter.failed()) {
            log("tap: " + std::to_string(buffer.size() / format.channels) + " frames @" + std::to_string(format.rate)
                + "Hz ch=" + std::to_string(format.channels) + " pcm=" + std::to_string(samples.size()));
        }
        sink.add(samples, Source::Mic);
    };
    handlers.on_output_buffer = [](std::uint64_t output, std::span<const float> buffer, AudioFormat format) {
        std::unique_ptr<Converter>& converter = output_converters[output];
        if (!converter)
            converter = std::make_unique<Converter>();
        outputs.add(output, converter->convertToPCM16(buffer, format));
    };
    handlers.on_output_closed = [](std::uint64_t output) {
        outputs.remove(output);
        output_converters.erase(output);
    };
    // Says what is recorded whenever that changes: the application reads these lines to show which
    // sources it hears.
    handlers.on_recorded = [](const pulse::Recorded& now) {
        static bool first = true;
        static pulse::Recorded shown;
        if (capture_mode != Mode::System) {
            if (now.mic != 0 && now.mic != shown.mic) {
                tapWatch.start([&] { say_mic_started(now.mic_format); });
                wake.watch_changed();
            } else if (now.mic == 0 && (first || shown.mic != 0)) {
                if (first && !now.mic_error.empty()) {
                    log("mic start failed: " + now.mic_error);
                    wake.request(MicStartFailed);
                } else if (capture_mode == Mode::Mix) {
                    // A microphone already set aside for its silence was said to be gone then.
                    tapWatch.stop(say_no_microphone);
                } else {
                    // With only a microphone to capture, its silence still ends the helper.
                    say_no_microphone();
                }
            }
        }
        if (capture_mode != Mode::Mic) {
            if (now.outputs > 0 && (first || shown.outputs == 0)) {
                log("system audio started");
            } else if (now.outputs == 0 && (first || shown.outputs > 0)) {
                if (capture_mode == Mode::System) {
                    log((first ? "system capture failed: " : "system capture stopped: ") + now.output_error);
                    wake.request(first ? NoAudio : SystemStopped);
                } else {
                    if (first)
                        log("system capture failed: " + now.output_error);
                    log("continuing with microphone only");
                }
            }
        }
        shown = now;
        first = false;
    };
    handlers.on_connection_lost = [](const std::string& reason) {
        log("sound server connection lost: " + reason);
        wake.request(capture_mode == Mode::Mic ? NoAudio : SystemStopped);
    };

    if (std::string error = client.follow(devices::Wants { wants_mic, wants_system }, std::move(handlers)); !error.empty()) {
        if (wants_mic) {
            log("mic start failed: " + error);
            end_process(MicStartFailed);
        }
        log("system capture failed: " + error);
        end_process(NoAudio);
    }

    for (;;) {
        // Asleep until an exit request comes, the watchdog has a new microphone to watch, or the one
        // watched could have been silent for the whole limit; a buffer since then only moves that moment on.
        const std::uint64_t seen = wake.watch_seen();
        if (std::optional<int> status = wake.wait(tapWatch.left(), seen)) {
            if (*status == ReaderGone)
                end_by_broken_pipe();
            end_process(*status);
        }
        if (capture_mode == Mode::Mix) {
            // Set aside as a microphone that went: the output carries on alone until it sends again.
            tapWatch.expire(say_no_microphone);
        } else if (tapWatch.expire()) {
            log("mic silent: no tap buffers");
            end_process(NoAudio);
        }
    }
}

}
