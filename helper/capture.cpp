#include "capture.hpp"

#include "converter.hpp"
#include "log.hpp"
#include "pulse.hpp"
#include "system_mix.hpp"
#include "watchdog.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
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
// blocked by a slow reader.
class ExitRequest {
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

    // Waits at most `interval`; without one, until a request comes.
    std::optional<int> wait_for(std::optional<std::chrono::steady_clock::duration> interval)
    {
        std::unique_lock guard(lock);
        if (interval)
            changed.wait_for(guard, *interval, [&] { return requested.has_value(); });
        else
            changed.wait(guard, [&] { return requested.has_value(); });
        return requested;
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    std::optional<int> requested;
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

}

void run_capture(Mode mode)
{
    static ExitRequest exit_request;
    // Other write errors are dropped, but a reader that is gone ends the helper: it must not go on
    // recording the microphone into a broken pipe after the application went away.
    static Sink sink(
        mode, steady_now,
        [](Sink::Frames frames) {
            if (!write_frames_to_stdout(frames) && errno == EPIPE)
                exit_request.request(ReaderGone);
        },
        Sink::helper_batch);
    static TapWatchdog tapWatch(steady_now);
    // Armed while a microphone is recorded; in mix the microphone may go and the output carry on.
    static std::atomic<bool> watchdog_armed { false };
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
        const std::uint64_t count = tapWatch.note();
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
                log("mic started " + std::to_string(now.mic_format.rate) + " Hz ch=" + std::to_string(now.mic_format.channels));
                tapWatch.start();
                watchdog_armed = true;
            } else if (now.mic == 0 && (first || shown.mic != 0)) {
                if (first && !now.mic_error.empty()) {
                    log("mic start failed: " + now.mic_error);
                    exit_request.request(MicStartFailed);
                } else {
                    log("no microphone input available");
                }
                // With only a microphone to capture, its silence still ends the helper.
                if (capture_mode == Mode::Mix)
                    watchdog_armed = false;
            }
        }
        if (capture_mode != Mode::Mic) {
            if (now.outputs > 0 && (first || shown.outputs == 0)) {
                log("system audio started");
            } else if (now.outputs == 0 && (first || shown.outputs > 0)) {
                if (capture_mode == Mode::System) {
                    log((first ? "system capture failed: " : "system capture stopped: ") + now.output_error);
                    exit_request.request(first ? NoAudio : SystemStopped);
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
        exit_request.request(capture_mode == Mode::Mic ? NoAudio : SystemStopped);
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
        // Asleep until an exit request comes or the microphone could have been silent for the whole
        // limit; a buffer since then only moves that moment on.
        if (std::optional<int> status = exit_request.wait_for(watchdog_armed ? tapWatch.left() : std::nullopt)) {
            if (*status == ReaderGone)
                end_by_broken_pipe();
            end_process(*status);
        }
        if (watchdog_armed && tapWatch.expired()) {
            log("mic silent: no tap buffers");
            end_process(NoAudio);
        }
    }
}

}
