#include "capture.hpp"

#include "converter.hpp"
#include "log.hpp"
#include "pulse.hpp"
#include "watchdog.hpp"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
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
    static Sink sink(mode, steady_now, [](Sink::Frames frames) {
        if (!write_frames_to_stdout(frames) && errno == EPIPE)
            exit_request.request(ReaderGone);
    });
    static TapWatchdog tapWatch(steady_now);
    static Converter mic_converter;
    static Converter system_converter;
    static pulse::Client client;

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

    bool watchdog_armed = false;
    if (wants_mic) {
        auto on_buffer = [](std::span<const float> buffer, AudioFormat format) {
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
        auto on_started = [](AudioFormat format) {
            log("mic started " + std::to_string(format.rate) + " Hz ch=" + std::to_string(format.channels));
            tapWatch.start();
        };
        const pulse::MicStart started = client.start_mic(on_buffer, on_started);
        switch (started.outcome) {
        case pulse::MicStart::Outcome::NoInput:
            log("no microphone input available");
            break;
        case pulse::MicStart::Outcome::Failed:
            log("mic start failed: " + started.error);
            end_process(MicStartFailed);
        case pulse::MicStart::Outcome::Started:
            watchdog_armed = true;
            break;
        }
    }

    if (wants_system) {
        pulse::SystemCallbacks callbacks;
        callbacks.on_buffer = [](std::span<const float> buffer, AudioFormat format) {
            sink.add(system_converter.convertToPCM16(buffer, format), Source::System);
        };
        callbacks.on_started = [](AudioFormat) { log("system audio started"); };
        callbacks.on_start_failed = [mode](const std::string& error) {
            log("system capture failed: " + error);
            if (mode == Mode::System)
                exit_request.request(NoAudio);
            else
                log("continuing with microphone only");
        };
        callbacks.on_stopped = [](const std::string& error) {
            log("system capture stopped: " + error);
            exit_request.request(SystemStopped);
        };
        client.start_system(std::move(callbacks));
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
