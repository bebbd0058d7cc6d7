// Audio intake of the listening pipeline: live capture through the helper process lumenfold-audio (a
// helper that dies restarted in the mode asked for, fall-back from a mode that cannot start to the
// next, a kill of a stalled helper, and slow retries while no capture runs), one-shot helper runs
// (permissions, screenshots), the WAV fixture player and the scripted mock line. Every function runs
// as or inside a task; per capture generation there is one producer task (capture loop or fixture
// feeder, kept in capture_task) and one speech worker (kept in stt_task). The capture loop and the
// speech worker run on the audio path's own one-thread context (runtime::audio_context(), the thread
// "audio"), so a frame goes from the helper's pipe to the relay without waking another thread; the
// fixture feeder, the one-shot runs and the standard-error relay run on the shared runtime. Each task
// stops by itself when capture_gen moves. The speech client itself lives in stt.
#pragma once

#include "base/clock.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "core/state.hpp"
#include "core/timings.hpp"
#include "listening/wav.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {
class Shell;
class Invoke;
}

namespace audio {

using namespace std::chrono_literals;

// One chunk: 320 samples of 16 kHz mono 16-bit PCM, 20 ms, 640 bytes.
inline constexpr std::size_t k_chunk_samples = 320;
inline constexpr std::size_t k_frame_bytes = k_chunk_samples * 2;

inline constexpr char k_capture_unavailable[] = "Audio capture is unavailable. Press ⌃⌥I to type the question, or ⌃⌥F for the fixture.";

// What the card hears of the capture (StatusInfo::capture): "live" only once audio arrives.
inline constexpr char k_capture_idle[] = "idle";
inline constexpr char k_capture_starting[] = "starting";
inline constexpr char k_capture_live[] = "live";
inline constexpr char k_capture_stopped[] = "stopped";

// Runs that captured and then ended, in a row and each soon after its start (Timing::long_lived),
// restarted at once in their mode; the next such end tells the card that capture stopped, and the
// attempts after it come at the slow pace (Timing::retry).
inline constexpr std::uint32_t k_quick_restarts = 3;

// Capture and playback wait as the state's timings.audio says (audio::Timing, in core/timings.hpp).

// "mic" and "system" stay, anything else is "mix".
std::string normalize_mode(std::string const& mode);
// The helper modes one capture loop tries, in order.
std::vector<std::string> mode_list(std::string const& mode);

// Where the helper executable is: LUMENFOLD_AUDIO_HELPER when it names a regular file, else the first
// regular file of the fixed candidates. Searched anew at every call.
std::optional<std::filesystem::path> resolve_audio_helper(state::AppState const& state);

// Stops whatever capture runs and starts live capture in the mode; the error is for the user.
runtime::Task<util::Result<>> start_live(shell::Shell& app, state::SharedState state, std::string mode);
// Stops capture of any kind at once and returns once the capture task has ended and its helper has been
// killed; never fails and never moves capture_gen. Never awaited from the capture task itself.
runtime::Task<void> stop_capture(shell::Shell& app, state::SharedState state);
// The first steps of a confirmed stop: capture stopped, the speech worker taken out of `stt_task` and
// waited for (at most `flush_limit`), then the capture generation moved on from `generation` unless
// someone else moved it. A worker still running when the wait ends is handed back instead, with the
// generation left for its waiter to move: moving it now would end the worker before it delivers what it
// still hears.
struct Flushed {
    std::uint64_t generation { 0 };
    std::optional<runtime::TaskHandle> late_worker;
};
runtime::Task<Flushed> stop_and_flush(shell::Shell& app, state::SharedState state, std::chrono::milliseconds flush_limit);
// How long a stop by signal waits for the relay's last words.
inline constexpr std::chrono::milliseconds k_exit_flush { 1000 };
// The last words before a stop by signal, when a speech worker runs: the audio queue closed, so that
// the worker asks the relay to finalize the sentence in progress, and the worker waited for at most
// `limit`, so that the relay's answer is kept when it comes in time. A worker still running then is
// told to end (the capture generation moves on); a question among the last words is dropped. What
// recognition has not confirmed stays pending for the stop to keep (session::keep_pending). Capture
// is not stopped: its audio goes nowhere until the process ends.
runtime::Task<void> flush_for_exit(state::SharedState state, std::chrono::milliseconds limit);
// Records the capture mode and publishes it ("status"); a capture that listens is "starting" until its
// audio arrives (the fixture's is there from the start), one that does not is "idle".
void set_audio(shell::Shell& app, state::AppState& state, std::string const& mode, bool listening);
// The capture loop's word on its mode and what it does (k_capture_*), published unless a newer capture
// has taken over from `generation`; nothing is sent when nothing changed.
void show_capture(shell::Shell& app, state::AppState& state, std::uint64_t generation, std::string const& mode, std::string_view capture);
// Starts the guarded speech worker "stt" for a capture generation and keeps its handle.
void start_stt(shell::Shell& app, state::SharedState state, std::uint64_t generation);
// Queues samples as chunks of at most 320 and, while diagnostics are on, reports levels.
void feed_chunk(state::AppState& state, std::span<std::int16_t const> samples);

// The capture loop of one start_live. A helper that ends after it delivered audio is started again in
// the requested mode, whichever mode it ran in (k_quick_restarts); a mode that cannot start (no audio
// before it ends or stalls) gives way to the next of the mode list. Audio in a later mode of the list
// first has the requested one tried once more when that one ended by itself rather than by stalling:
// the sound server may have been away only a moment. When no mode starts, or runs keep ending soon
// after each start, the card is told that capture stopped, and the loop goes on trying at a slow pace,
// from the requested mode, for as long as listening is on; the first audio after that tells the card it
// is back. The mode shown is the one the helper captures in, from the sources it says it has.
runtime::Task<void> live_loop(shell::Shell& app, std::filesystem::path helper, std::string mode, state::SharedState state, std::uint64_t generation);
// Copies the helper's standard error to ours behind "[audio] ", line by line, at most a burst of 50 and
// then five lines a second; the lines left out are counted in the next one shown. Every line, shown or
// not, also goes to `on_line` when given, without the helper's "[helper] " mark. Takes the fd.
runtime::Task<void> relay_stderr(int fd, std::function<void(std::string_view)> on_line = {});
// The helper's own lines about its sources: a mix helper takes a source that comes while it runs, lets
// one go that leaves, and says so each time; on losing the sound server it says why and ends.
inline constexpr std::string_view k_helper_mic_started = "mic started ";
inline constexpr std::string_view k_helper_no_microphone = "no microphone input available";
inline constexpr std::string_view k_helper_system_started = "system audio started";
inline constexpr std::string_view k_helper_microphone_only = "continuing with microphone only";
// Which of its two sources a running helper captures, as its standard error tells. A run starts with
// what its mode sets out to take; the card, the status and the permission recheck all read the mode
// from here, so that none of them claims a source the helper does not have.
struct RunSources {
    bool mic { false };
    bool system { false };

    // What a run in `mode` ("mix", "mic" or "system") sets out to capture.
    static RunSources of_mode(std::string_view mode);
    // Takes one of the helper's lines (without the "[helper] " mark); true when the sources changed.
    bool take(std::string_view line);
    // "mix" with both, "mic" or "system" with one; nothing with neither.
    std::optional<std::string> mode() const;
    bool operator==(RunSources const&) const = default;
};

// Runs the helper once in a one-shot mode ("perm", "permcheck", "shot") and returns its standard
// output trimmed, when it exited with status 0 and printed UTF-8; nothing otherwise. A screenshot goes
// through a private temporary folder that is removed afterwards, and counts only when the helper wrote
// a new picture there and printed it.
// For "shot", the further arguments (the regions "x,y,w,h" the picture covers, a size "fit:N") follow
// the path on the helper's command line. A permission check ("perm" or "permcheck") asked for while one
// runs starts no helper: it gets the answer of the one that runs. A helper that passes its limit is
// ended with its whole process group.
runtime::Task<std::optional<std::string>> helper_mode(state::SharedState state, std::string mode, std::vector<std::string> covered = {});
// One screenshot through the helper's "shot" mode (the same run as helper_mode's), as base64 PNG text,
// or why there is none: the helper's own last line on standard error when it said why.
runtime::Task<util::Result<std::string>> screenshot(state::SharedState state, std::vector<std::string> covered);
// The prefix of that folder's name (util::private_temp_dir).
inline constexpr char k_shot_folder_prefix[] = "lf-helper-shot";

// The fixture file: LUMENFOLD_FIXTURE when it names a regular file, else the fixed candidates.
std::optional<std::filesystem::path> find_fixture(state::AppState const& state);
// Reads and decodes a fixture file; the errors are the user's texts.
util::Result<wav::Samples> load_fixture(std::filesystem::path const& path);
// Stops capture, loads the fixture and plays it in real time; the error is for the user.
runtime::Task<util::Result<>> start_fixture(shell::Shell& app, state::SharedState state);
// Feeds the samples into the audio queue, 320 per 20 ms tick.
runtime::Task<void> fixture_feeder(shell::Shell& app, wav::Samples samples, state::SharedState state, std::uint64_t generation);
// Plays the scripted interviewer lines for a capture generation.
runtime::Task<void> run_mock_timeline(shell::Shell& app, state::SharedState state, std::uint64_t generation);

}
