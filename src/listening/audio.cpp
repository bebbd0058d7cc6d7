#include "listening/audio.hpp"

#include "answer/event.hpp"
#include "answer/run.hpp"
#include "base/rate_limit.hpp"

#include "core/audio_process.hpp"
#include "core/audio_queue.hpp"
#include "core/diag.hpp"
#include "core/health.hpp"
#include "core/journal.hpp"
#include "listening/frames.hpp"
#include "listening/session.hpp"
#include "shell/shell.hpp"
#include "listening/stt.hpp"
#include "base/util.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <cerrno>
#include <functional>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace audio {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using util::json;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr char k_helper_name[] = "lumenfold-audio";
constexpr std::uint64_t k_level_every_ms = 2000;
constexpr std::size_t k_stderr_read = 1024;
// What the helper puts before each line of its standard error.
constexpr std::string_view k_helper_mark = "[helper] ";
// The helper's own log lines: a burst at start-up, then a few a second.
constexpr double k_helper_lines_burst = 50;
constexpr double k_helper_lines_per_second = 5;

// Makes the queue new for the next capture. The last capture's audio still waiting in it (a backlog
// kept through an outage of the relay, when a wake or ⌃⌥Y restarts capture) is not sent after the new
// capture's: when it is more than the tail every restart leaves, it is told where it was lost.
void forget_unsent(shell::Shell& app, state::AppState& state)
{
    if (auto rest = state.audio_queue->take_rest(); rest && std::chrono::milliseconds(rest->ms) >= stt::k_catch_up_from)
        session::keep_gap(app, state, *rest);
    state.audio_queue->reset();
}
// One 20 ms frame each, with a second's worth of slack.
constexpr double k_frames_per_second = 50;
// The most frames one read of the helper's pipe takes: its writes carry 100 ms (five frames) each.
constexpr std::size_t k_frames_per_read = 16;
constexpr double k_frames_slack = 50;
constexpr std::size_t k_mock_partial_words = 5;
constexpr std::size_t k_mock_log_bytes = 20;

constexpr auto k_mock_lines = std::to_array<std::string_view>({
    "Hi, thanks for joining today. Can you tell me about a time you improved the performance of a production system?",
    "Great. Now, how would you design a rate limiter for a public API?",
    "And one more question. What is the difference between a process and a thread?",
});
// Each line is spoken at its own moment of the timeline.
static_assert(k_mock_lines.size() == std::tuple_size_v<decltype(Timing::mock_at)>);

bool regular_file(fs::path const& p)
{
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

std::optional<fs::path> exe_dir()
{
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path())
        return std::nullopt;
    return exe.parent_path();
}

std::optional<fs::path> first_regular(std::vector<fs::path> const& candidates)
{
    for (auto const& c : candidates)
        if (regular_file(c))
            return c;
    return std::nullopt;
}

std::shared_ptr<ChildProcess> take_child(state::AppState& state, std::shared_ptr<ChildProcess> const& only = nullptr)
{
    return state.helper_child.with([&](std::shared_ptr<ChildProcess>& c) -> std::shared_ptr<ChildProcess> {
        if (only && c != only)
            return nullptr;
        return std::exchange(c, nullptr);
    });
}

void emit_status(shell::Shell& app, state::AppState const& state) { app.emit("status", state.status_snapshot().to_json()); }

// Reads the whole pipe as text.
runtime::Task<std::string> read_all(std::shared_ptr<asio::posix::stream_descriptor> pipe)
{
    std::string out;
    std::array<char, 4096> buf;
    while (true) {
        auto [ec, n] = co_await pipe->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        out.append(buf.data(), n);
        if (ec)
            break;
    }
    co_await runtime::throw_if_cancelled();
    co_return out;
}

runtime::Task<void> sleep_until(Clock::time_point t)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, t);
    co_await timer.async_wait(asio::use_awaitable);
}

}

std::string normalize_mode(std::string const& mode)
{
    if (mode == "mic" || mode == "system")
        return mode;
    return "mix";
}

std::vector<std::string> mode_list(std::string const& mode)
{
    std::string m = normalize_mode(mode);
    if (m == "mic")
        return { "mic" };
    if (m == "system")
        return { "system", "mic" };
    return { "mix", "system", "mic" };
}

std::optional<fs::path> resolve_audio_helper(state::AppState const& state)
{
    if (auto env = util::env_text("LUMENFOLD_AUDIO_HELPER"); env && !env->empty() && regular_file(*env))
        return fs::path(*env);
    fs::path const& project = state.config.project_dir;
    std::vector<fs::path> candidates = {
        project / "src" / "bin" / k_helper_name,
        project / "bin" / k_helper_name,
    };
    if (auto d = exe_dir()) {
        candidates.push_back(*d / k_helper_name);
        candidates.push_back(*d / ".." / "Resources" / "bin" / k_helper_name);
        candidates.push_back(*d / ".." / "Resources" / k_helper_name);
        // The CMake build tree keeps the helper in its own folder beside src/.
        candidates.push_back(*d / ".." / "helper" / k_helper_name);
    }
    return first_regular(candidates);
}

void set_audio(shell::Shell& app, state::AppState& state, std::string const& mode, bool listening)
{
    std::string shown = listening ? mode : "idle";
    state.audio_mode.set(shown);
    state.status.with([&](state::StatusInfo& s) {
        s.listening = listening;
        s.audio = shown;
        s.audio_mode = shown;
        s.capture = !listening ? k_capture_idle : mode == "fixture" ? k_capture_live : k_capture_starting;
        if (state.config.proxy_base) {
            s.stt_mode = "proxy";
            s.stt = "Proxy " + state.config.deepgram_model;
        } else {
            s.stt_mode = "mock";
            s.stt = "mock";
        }
    });
    state.listening.store(listening);
    emit_status(app, state);
}

void show_capture(shell::Shell& app, state::AppState& state, std::uint64_t generation, std::string const& mode, std::string_view capture)
{
    // The generation is read under the status lock, as the speech worker's word is: a newer capture's
    // start writes its own status under the same lock after moving the generation.
    bool const changed = state.status.with([&](state::StatusInfo& s) {
        if (state.capture_gen.load(std::memory_order_acquire) != generation)
            return false;
        if (s.listening && s.audio == mode && s.capture == capture)
            return false;
        s.listening = true;
        s.audio = mode;
        s.audio_mode = mode;
        s.capture = std::string(capture);
        return true;
    });
    if (!changed)
        return;
    state.audio_mode.set(mode);
    state.listening.store(true);
    emit_status(app, state);
}

void start_stt(shell::Shell& app, state::SharedState state, std::uint64_t generation)
{
    state->health->beat("stt");
    // The new worker gathers its words apart from any older one still closing its connection; a stop
    // hands on the newest worker's.
    auto words = std::make_shared<state::PendingWords>();
    state->pending_words.set(words);
    stt::show_speech(app, *state, generation, stt::k_connecting);
    auto previous = state->stt_task.get();
    // Beside the capture loop that feeds it, on the audio path's own thread.
    auto handle = health::spawn_guarded_on(runtime::audio_context(), state, "stt",
        stt::worker(app, state, generation, std::move(words), std::move(previous)));
    state->stt_task.set(std::move(handle));
}

void feed_chunk(state::AppState& state, std::span<std::int16_t const> samples)
{
    for (std::size_t at = 0; at < samples.size(); at += k_chunk_samples) {
        std::size_t n = std::min(k_chunk_samples, samples.size() - at);
        audio_queue::Chunk chunk(n * 2);
        for (std::size_t i = 0; i < n; ++i) {
            auto v = std::uint16_t(samples[at + i]);
            chunk[2 * i] = std::uint8_t(v & 0xff);
            chunk[2 * i + 1] = std::uint8_t(v >> 8);
        }
        state.audio_queue->push(std::move(chunk));
    }
    if (!state.diag || !state.diag->enabled())
        return;
    std::uint64_t total = state.audio_samples.fetch_add(samples.size()) + samples.size();
    std::uint64_t now = util::now_ms();
    std::uint64_t last = state.audio_level_at_ms.load();
    if (now < last + k_level_every_ms && now >= last)
        return;
    if (!state.audio_level_at_ms.compare_exchange_strong(last, now))
        return;
    std::uint64_t peak = 0;
    double sum = 0;
    for (auto s : samples) {
        auto a = std::uint64_t(std::abs(std::int32_t(s)));
        peak = std::max(peak, a);
        sum += double(s) * double(s);
    }
    std::uint64_t rms = samples.empty() ? 0 : std::uint64_t(std::llround(std::sqrt(sum / double(samples.size()))));
    state.diag->event("audio", json { { "droppedChunks", state.audio_queue->dropped() }, { "peak", peak }, { "rms", rms }, { "totalSamples", total } });
}

runtime::Task<Flushed> stop_and_flush(shell::Shell& app, state::SharedState state, std::chrono::milliseconds flush_limit)
{
    Flushed out;
    out.generation = state->capture_gen.load(std::memory_order_acquire);
    co_await stop_capture(app, state);

    auto worker = state->stt_task.with([](std::optional<runtime::TaskHandle>& t) { return std::exchange(t, std::nullopt); });
    if (worker && worker->valid() && !worker->is_finished()) {
        bool ended = co_await runtime::with_timeout(worker->join(), flush_limit);
        if (!ended) {
            out.late_worker = std::move(*worker);
            co_return out;
        }
    }
    std::uint64_t g = out.generation;
    (void)state->capture_gen.compare_exchange_strong(g, g + 1);
    co_return out;
}

runtime::Task<void> flush_for_exit(state::SharedState state, std::chrono::milliseconds limit)
{
    std::uint64_t const generation = state->capture_gen.load(std::memory_order_acquire);
    auto worker = state->stt_task.get();
    if (!state->audio_queue || !worker || !worker->valid() || worker->is_finished())
        co_return;
    // Capture itself goes on until the process ends: the closed queue drops its audio, and the worker,
    // once it has sent what is queued, asks the relay to finalize.
    state->audio_queue->close();
    bool const ended = co_await runtime::with_timeout(worker->join(), limit);
    if (!ended) {
        // A worker still waiting ends at its next look, without handing on anything later.
        std::uint64_t g = generation;
        (void)state->capture_gen.compare_exchange_strong(g, g + 1);
    }
    // A question among the last words is not answered any more.
    state->question_gen.fetch_add(1);
}

RunSources RunSources::of_mode(std::string_view mode)
{
    return RunSources { mode != "system", mode != "mic" };
}

bool RunSources::take(std::string_view line)
{
    RunSources const before = *this;
    if (line.starts_with(k_helper_mic_started))
        mic = true;
    else if (line == k_helper_no_microphone)
        mic = false;
    else if (line == k_helper_system_started)
        system = true;
    else if (line == k_helper_microphone_only)
        system = false;
    return *this != before;
}

std::optional<std::string> RunSources::mode() const
{
    if (mic && system)
        return "mix";
    if (mic)
        return "mic";
    if (system)
        return "system";
    return std::nullopt;
}

runtime::Task<void> relay_stderr(int fd, std::function<void(std::string_view)> on_line)
{
    asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd);
    std::array<char, k_stderr_read> buf;
    util::RateLimit pace(k_helper_lines_per_second, k_helper_lines_burst);
    std::string partial;
    auto say_dropped = [&] {
        if (auto n = pace.take_refused())
            util::say("[audio] (" + std::to_string(n) + " more lines from the helper were not shown)\n");
    };
    // Each line is one line of ours; a helper that writes without end is cut to the pace, and what was
    // left out is counted on the next line that goes through.
    auto line = [&](std::string_view raw) {
        std::string text = util::lossy_utf8(raw);
        while (!text.empty() && std::strchr(" \t\r\n\v\f", text.back()))
            text.pop_back();
        if (on_line && !text.empty()) {
            std::string_view own = text;
            if (own.starts_with(k_helper_mark))
                own.remove_prefix(k_helper_mark.size());
            on_line(own);
        }
        if (text.empty() || !pace.admit(Clock::now()))
            return;
        say_dropped();
        util::say("[audio] " + text + "\n");
    };
    while (true) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        partial.append(buf.data(), n);
        std::size_t from = 0;
        for (auto nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n', from)) {
            line(std::string_view(partial).substr(from, nl - from));
            from = nl + 1;
        }
        partial.erase(0, from);
        // A line longer than one read goes out in pieces rather than growing without end.
        if (partial.size() >= k_stderr_read) {
            line(partial);
            partial.clear();
        }
        if (ec) {
            line(partial);
            say_dropped();
            co_return;
        }
    }
}

runtime::Task<void> stop_capture(shell::Shell& app, state::SharedState state)
{
    state->listening.store(false);
    state->requested_mode.set("idle");
    auto task = state->capture_task.with([](std::optional<runtime::TaskHandle>& t) { return std::exchange(t, std::nullopt); });
    if (task) {
        // The task may be between its last look at the generation and starting the next helper: only
        // once it has ended is the helper it leaves behind the one taken below.
        task->abort();
        co_await task->join();
    }
    if (auto child = take_child(*state))
        co_await child->kill_and_reap(state->timings.audio.reap);
    state->audio_queue->close();
    set_audio(app, *state, "idle", false);
}

runtime::Task<util::Result<>> start_live(shell::Shell& app, state::SharedState state, std::string mode)
{
    state->capture_gen.fetch_add(1);
    co_await stop_capture(app, state);
    std::uint64_t generation = state->capture_gen.load(std::memory_order_acquire);

    auto helper = resolve_audio_helper(*state);
    if (!helper)
        co_return util::error("lumenfold-audio helper missing; build it with `cmake --build --preset default --target lumenfold-audio` "
                              "in "
            + util::path_text(state->config.project_dir) + " and start lumenfold from that tree, or point LUMENFOLD_AUDIO_HELPER at it");

    std::string normalized = normalize_mode(mode);
    // Every restart of this capture (a wake, ⌃⌥Y finding a source it lacks) asks for this mode, not
    // for the one a run fell back to.
    state->requested_mode.set(normalized);
    forget_unsent(app, *state);
    // The speech status first, so that the card never sees this capture listening with the last one's.
    start_stt(app, state, generation);
    set_audio(app, *state, normalized, true);
    auto handle = runtime::spawn_on(runtime::audio_context(), live_loop(app, *helper, normalized, state, generation));
    state->tasks.add(handle);
    state->capture_task.set(std::move(handle));
    co_return util::Result<> {};
}

namespace {

// How one helper run went.
struct Run {
    bool spawned { true };    // the helper process could be started
    bool delivered { false }; // it wrote a whole frame: it was capturing
    bool cut { false };       // the loop ended it at its first frame, for another mode
    bool stalled { false };   // it ended by the stall limit, not by itself
};

// What one helper run captures. A mix helper that cannot open one of its two sources carries on with
// the other, takes a source that comes later, and says so on its standard error, which is read apart
// from its audio and may be read after the run is over.
struct Captured {
    std::mutex lock;
    RunSources sources;
    bool live { false };
    bool over { false };
};

// One helper run in mode `m`: started, its standard error relayed, its frames queued until it ends,
// stalls or the capture moves on, then killed and reaped. `on_audio` runs at its first frame with the
// mode the run captures in; when it says no, the run ends there. A mix run that loses a source later
// shows its new mode itself. Nothing when the capture moved on meanwhile: whoever moved it stops the
// helper.
runtime::Task<std::optional<Run>> helper_run(shell::Shell& app, fs::path helper, std::string m, state::SharedState state, std::uint64_t generation,
    std::function<bool(std::string const&)> on_audio)
{
    auto moved = [&] { return state->capture_gen.load(std::memory_order_acquire) != generation; };
    auto const t = state->timings.audio;
    auto const& clock = runtime::clock_or_real(t.clock);
    auto& health = *state->health;
    Run run;
    auto captured = std::make_shared<Captured>();
    captured->sources = RunSources::of_mode(m);
    struct Over {
        std::shared_ptr<Captured> captured;
        ~Over()
        {
            std::lock_guard hold(captured->lock);
            captured->over = true;
        }
    } over { captured };
    auto on_line = [&app, state, generation, captured](std::string_view line) {
        std::lock_guard hold(captured->lock);
        if (captured->over || !captured->sources.take(line))
            return;
        // A run left with neither source writes nothing; the stall limit ends it, and until then the
        // card keeps the mode it last captured in.
        auto now = captured->sources.mode();
        if (now && captured->live)
            show_capture(app, *state, generation, *now, k_capture_live);
    };

    auto spawned = ChildProcess::spawn(helper, { m }, ChildProcess::Stdin::Null);
    if (!spawned) {
        health.fail("audio", "spawn " + m + ": " + spawned.error().message);
        run.spawned = false;
        co_return run;
    }
    // The relay ends at the helper's end of file, which may come after this loop has moved on.
    health::spawn_guarded(state, "audio", relay_stderr(spawned->stderr_fd, std::move(on_line)), health::Beat::No);
    auto child = spawned->child;
    state->helper_child.set(child);
    // Alive and trying; only audio shows that capture works.
    health.beat("audio");

    {
        auto pipe = std::make_shared<asio::posix::stream_descriptor>(co_await asio::this_coro::executor, spawned->stdout_fd);
        // Each read takes whatever the helper has written, so a batch of frames costs one wake-up.
        FrameReader frames(k_frame_bytes, k_frames_per_read);
        std::array<std::int16_t, k_chunk_samples> samples;
        util::RateLimit pace(k_frames_per_second, k_frames_slack);
        // When the last whole frame came (the run's start before the first): the stall limit counts
        // from here.
        auto last_frame = clock.now();
        enum class End { Closed, Cut, Moved };
        auto reader = [&]() -> runtime::Task<End> {
            while (true) {
                if (moved())
                    co_return End::Moved;
                auto const room = frames.space();
                auto [ec, n] = co_await pipe->async_read_some(asio::buffer(room.data(), room.size()), asio::as_tuple(asio::use_awaitable));
                co_await runtime::throw_if_cancelled();
                // The end of the pipe: a frame it cut short is dropped.
                if (ec)
                    co_return End::Closed;
                frames.filled(n);
                while (auto frame = frames.next()) {
                    if (moved())
                        co_return End::Moved;
                    last_frame = clock.now();
                    health.beat("audio");
                    health.ok("audio");
                    if (!std::exchange(run.delivered, true)) {
                        bool const kept = [&] {
                            std::lock_guard hold(captured->lock);
                            return captured->live = on_audio(captured->sources.mode().value_or(m));
                        }();
                        if (!kept)
                            co_return End::Cut;
                    }
                    // A helper ahead of real time (beyond a second's slack for start-up and jitter) has its
                    // extra frames dropped and counted like the queue's own.
                    if (!pace.admit(Clock::now())) {
                        state->audio_queue->count_dropped();
                        continue;
                    }
                    auto const& bytes = *frame;
                    for (std::size_t s = 0; s < k_chunk_samples; ++s)
                        samples[s] = std::int16_t(std::uint16_t(bytes[2 * s] | (bytes[2 * s + 1] << 8)));
                    feed_chunk(*state, samples);
                }
            }
        };
        // One wait for the whole run rather than one per read: it sleeps until the stall limit after the
        // last frame, and only sleeps again when a frame came meanwhile.
        auto stall = [&]() -> runtime::Task<void> {
            while (true) {
                auto const left = last_frame + t.stall - clock.now();
                if (left <= Clock::duration::zero())
                    co_return;
                co_await clock.sleep(left);
            }
        };
        auto r = co_await (reader() || stall());
        co_await runtime::throw_if_cancelled();
        if (r.index() == 1) {
            health.log().write("warn", "audio_idle", json { { "escalate", true }, { "mode", m } });
            run.stalled = true;
        } else if (std::get<0>(r) == End::Moved) {
            co_return std::nullopt;
        } else if (std::get<0>(r) == End::Cut) {
            run.cut = true;
        }
    }

    if (auto mine = take_child(*state, child))
        co_await mine->kill_and_reap(t.reap);
    if (moved())
        co_return std::nullopt;
    co_return run;
}

}

runtime::Task<void> live_loop(shell::Shell& app, fs::path helper, std::string mode, state::SharedState state, std::uint64_t generation)
{
    auto moved = [&] { return state->capture_gen.load(std::memory_order_acquire) != generation; };
    auto const t = state->timings.audio;
    auto const modes = mode_list(mode);
    auto& health = *state->health;
    // Runs that captured and then ended since the last one that lived long.
    std::uint32_t restarts = 0;
    // The card has been told that capture stopped, and not yet that it is back.
    bool stopped = false;
    // The mode asked for last ended by itself without capturing (the sound server away for a moment,
    // say) rather than by the stall limit.
    bool first_failed_quickly = false;
    // Audio came in a later mode of the list, and the mode asked for, which had failed just before,
    // was tried once more for it.
    bool first_retried = false;
    std::size_t at = 0;

    auto tell_stopped = [&] {
        stopped = true;
        health.log().write("warn", "audio_gave_up", json { { "modes", modes } });
        // Still listening: the speech worker waits for the audio that comes back. The mode is the one
        // asked for, which the slow attempts start from.
        show_capture(app, *state, generation, modes.front(), k_capture_stopped);
        // The scope lets the card tell this word from an answer's failure: its stopped banner already
        // says it in the user's language.
        json notice = llm::answer_error(k_capture_unavailable);
        notice["scope"] = "audio";
        app.emit(llm::k_answer_event, notice);
    };

    while (!moved()) {
        std::string const m = modes[at];
        // While stopped the card keeps that word until audio proves that capture is back.
        if (!stopped)
            show_capture(app, *state, generation, m, k_capture_starting);
        health.beat("audio");
        auto const started = Clock::now();
        auto on_audio = [&](std::string const& captured) {
            // Audio, but not in the mode asked for: the sound server may have come back just after
            // that mode's attempt, so it gets one more before this one is kept. One that stalled is
            // not tried again for it: that would cost another stall's worth of silence.
            if (at > 0 && (stopped || first_failed_quickly) && !first_retried) {
                first_retried = true;
                return false;
            }
            show_capture(app, *state, generation, captured, k_capture_live);
            if (std::exchange(stopped, false))
                health.log().write("info", "audio_resumed", json { { "mode", captured } });
            return true;
        };
        auto run = co_await helper_run(app, helper, m, state, generation, on_audio);
        if (!run || moved())
            co_return;
        // A stop's last words closed the queue: a helper that ended then (the same signal reaches the
        // whole process group) is neither a fault nor worth another start.
        if (state->audio_queue && state->audio_queue->closed())
            co_return;
        if (run->cut) {
            at = 0;
            continue;
        }
        if (run->delivered && Clock::now() - started > t.long_lived)
            restarts = 0;
        if (at == 0 && !run->delivered)
            first_failed_quickly = !run->stalled;
        if (run->spawned) {
            health.fail("audio", m + " ended after " + std::to_string(util::ms_since(started)) + " ms");
            // Once the card has been told, the same end every few seconds says nothing new.
            if (!stopped && restarts <= k_quick_restarts)
                state->journal->log_error("audio", m + " capture ended");
        }

        bool slow = false;
        if (run->delivered) {
            // It was capturing: the mode asked for again, not the one this run fell back to (the sound
            // server may have been away only a moment), unless runs keep ending soon after each start.
            restarts += 1;
            if (restarts > k_quick_restarts)
                tell_stopped();
            slow = stopped;
            at = 0;
            first_failed_quickly = false;
            first_retried = false;
        } else if (at + 1 < modes.size()) {
            // This mode cannot start: the next one, at once when its helper could not even be started.
            at += 1;
            if (!run->spawned)
                continue;
        } else {
            // No mode starts: say so once, then try the list again from the mode asked for.
            if (!stopped)
                tell_stopped();
            at = 0;
            first_retried = false;
            slow = true;
        }
        state->reconnects.fetch_add(1);
        co_await runtime::sleep(slow ? t.retry : t.fallback_pause);
    }
}

namespace {

runtime::Task<util::Result<std::string>> run_helper(state::SharedState state, std::string mode, std::vector<std::string> covered);

// What a one-shot run printed, when it counts; why-nots are for callers that show them.
std::optional<std::string> output_only(util::Result<std::string> r)
{
    if (!r)
        return std::nullopt;
    return std::move(*r);
}

// One permission check at a time: a helper that hangs would otherwise add one more process with every
// request until each reached its limit.
runtime::Task<std::optional<std::string>> permission_check(state::SharedState state, std::string mode)
{
    auto check = state->permission_check.with([&](state::PermissionCheck& c) {
        if (!c.task.valid() || c.task.is_finished()) {
            auto answer = std::make_shared<std::optional<std::string>>();
            // A task of its own, so that a caller that gives up leaves the others their answer.
            auto body = [](state::SharedState state, std::string mode, std::shared_ptr<std::optional<std::string>> answer) -> runtime::Task<void> {
                *answer = output_only(co_await run_helper(std::move(state), std::move(mode), {}));
            };
            c = state::PermissionCheck { runtime::spawn(body(state, mode, answer)), answer };
            state->tasks.add(c.task);
        }
        return c;
    });
    co_await check.task.join();
    if (auto fault = check.task.fault())
        std::rethrow_exception(fault);
    co_return *check.answer;
}

}

runtime::Task<std::optional<std::string>> helper_mode(state::SharedState state, std::string mode, std::vector<std::string> covered)
{
    if (mode == "perm" || mode == "permcheck")
        co_return co_await permission_check(std::move(state), std::move(mode));
    co_return output_only(co_await run_helper(std::move(state), std::move(mode), std::move(covered)));
}

runtime::Task<util::Result<std::string>> screenshot(state::SharedState state, std::vector<std::string> covered)
{
    co_return co_await run_helper(std::move(state), "shot", std::move(covered));
}

namespace {

// The last line the helper wrote on its standard error, without the helper's "[helper] " mark: its own
// word on why it failed.
std::string last_word(std::string_view err)
{
    // Long enough for a path and the system's text, short enough for one line of a report.
    constexpr std::size_t k_chars = 300;
    std::string line;
    while (!err.empty()) {
        auto nl = err.find('\n');
        std::string t = util::trim(err.substr(0, nl));
        if (!t.empty())
            line = std::move(t);
        err.remove_prefix(nl == std::string_view::npos ? err.size() : nl + 1);
    }
    if (line.starts_with(k_helper_mark))
        line.erase(0, k_helper_mark.size());
    return util::first_chars(line, k_chars);
}

runtime::Task<util::Result<std::string>> run_helper(state::SharedState state, std::string mode, std::vector<std::string> covered)
{
    auto helper = resolve_audio_helper(*state);
    if (!helper)
        co_return util::error("the capture helper lumenfold-audio was not found beside the program (or at LUMENFOLD_AUDIO_HELPER)");
    auto const t = state->timings.audio;

    std::vector<std::string> args { mode };
    std::optional<fs::path> folder;
    if (mode == "shot") {
        // The image file must not sit at a fixed, guessable path: a private folder of our own, removed
        // once the run is over.
        auto dir = util::private_temp_dir(k_shot_folder_prefix);
        if (!dir)
            co_return util::error("no private folder for the picture: " + dir.error().message);
        folder = *dir;
        args.push_back((*folder / "shot.png").string());
        for (auto& region : covered)
            args.push_back(std::move(region));
    }
    struct RemoveFolder {
        std::optional<fs::path> const& folder;
        ~RemoveFolder()
        {
            if (folder) {
                std::error_code ec;
                fs::remove_all(*folder, ec);
            }
        }
    } remove_folder { folder };

    auto spawned = ChildProcess::spawn(*helper, args, ChildProcess::Stdin::Inherit);
    if (!spawned)
        co_return util::error("the capture helper " + util::path_text(*helper) + " could not be started: " + spawned.error().message);
    auto executor = co_await asio::this_coro::executor;
    auto out = std::make_shared<asio::posix::stream_descriptor>(executor, spawned->stdout_fd);
    auto err = std::make_shared<asio::posix::stream_descriptor>(executor, spawned->stderr_fd);
    auto child = spawned->child;

    struct Ended {
        std::string out;
        std::string err;
        std::optional<ExitStatus> status;
    };
    auto run = [](std::shared_ptr<asio::posix::stream_descriptor> out, std::shared_ptr<asio::posix::stream_descriptor> err,
                   std::shared_ptr<ChildProcess> child) -> runtime::Task<Ended> {
        auto [text, said, status] = co_await (read_all(out) && read_all(err) && child->wait_for(std::chrono::hours(24)));
        co_return Ended { std::move(text), std::move(said), status };
    };
    auto const limit = mode == "permcheck" ? t.check : t.one_shot;
    auto outcome = co_await (run(out, err, child) || runtime::clock_or_real(t.clock).sleep(limit));
    if (outcome.index() == 1) {
        // A helper that hangs is killed rather than left behind, or every permission poll would add
        // one more.
        out->close();
        err->close();
        co_await child->kill_and_reap(t.reap);
        auto const ms = std::uint64_t(limit.count());
        util::say("[audio] the helper gave no answer in mode " + mode + " within " + std::to_string(ms) + " ms and was stopped\n");
        if (state->health)
            state->health->log().write("warn", "helper_timeout", json { { "limitMs", ms }, { "mode", mode } });
        co_return util::error("the capture helper gave no answer within " + std::to_string(ms / 1000) + " s and was stopped");
    }
    auto const& ended = std::get<0>(outcome);
    if (!ended.status)
        co_return util::error("the capture helper's end could not be awaited");
    if (!ended.status->success()) {
        std::string why = last_word(ended.err);
        if (!why.empty())
            co_return util::error(why);
        if (ended.status->exited)
            co_return util::error("the capture helper ended with status " + std::to_string(ended.status->code));
        co_return util::error("the capture helper was ended by signal " + std::to_string(ended.status->code));
    }
    if (!util::is_utf8(ended.out))
        co_return util::error("the capture helper printed something other than text");
    std::string trimmed = util::trim(ended.out);
    if (folder) {
        // A screenshot run that left no new picture in our fresh folder has failed, whatever it printed:
        // the text can only be an older image or none.
        std::error_code ec;
        auto const size = fs::file_size(*folder / "shot.png", ec);
        if (ec || size == 0 || trimmed.empty())
            co_return util::error("the capture helper reported a picture but wrote none");
    }
    co_return util::Result<std::string>(boost::system::in_place_value, std::move(trimmed));
}

}

std::optional<fs::path> find_fixture(state::AppState const& state)
{
    if (auto env = util::env_text("LUMENFOLD_FIXTURE"); env && !env->empty() && regular_file(*env))
        return fs::path(*env);
    fs::path const& project = state.config.project_dir;
    fs::path const rel = fs::path("fixtures") / "mock_interview.wav";
    std::vector<fs::path> candidates = { project / rel, project / ".." / rel };
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (!ec) {
        candidates.push_back(cwd / rel);
        candidates.push_back(cwd / "app" / rel);
    }
    if (auto d = exe_dir())
        candidates.push_back(*d / ".." / "Resources" / rel);
    return first_regular(candidates);
}

util::Result<wav::Samples> load_fixture(fs::path const& path)
{
    auto bytes = util::read_file(path);
    if (!bytes)
        return util::error("open wav: " + bytes.error().message);
    return wav::decode(std::span(reinterpret_cast<std::uint8_t const*>(bytes->data()), bytes->size()));
}

runtime::Task<util::Result<>> start_fixture(shell::Shell& app, state::SharedState state)
{
    state->capture_gen.fetch_add(1);
    co_await stop_capture(app, state);
    std::uint64_t generation = state->capture_gen.load(std::memory_order_acquire);

    auto path = find_fixture(*state);
    if (!path)
        co_return util::error("fixture not found under " + util::path_text(state->config.project_dir / "fixtures"));
    // A few megabytes at most; read in place.
    auto samples = load_fixture(*path);
    if (!samples)
        co_return util::error(samples.error().message);

    forget_unsent(app, *state);
    state->health->beat("audio");
    state->journal->event("session_audio", json { { "source", "fixture" } });
    // The speech status first, so that the card never sees this capture listening with the last one's.
    start_stt(app, state, generation);
    set_audio(app, *state, "fixture", true);
    auto handle = runtime::spawn(fixture_feeder(app, std::move(*samples), state, generation));
    state->tasks.add(handle);
    state->capture_task.set(std::move(handle));
    co_return util::Result<> {};
}

runtime::Task<void> fixture_feeder(shell::Shell& app, wav::Samples samples, state::SharedState state, std::uint64_t generation)
{
    auto const t = state->timings.audio;
    auto moved = [&] { return state->capture_gen.load(std::memory_order_acquire) != generation; };
    std::span<std::int16_t const> all(samples);
    std::size_t position = 0;
    auto deadline = Clock::now();
    while (true) {
        co_await sleep_until(deadline);
        deadline = runtime::next_tick(deadline, Clock::now(), t.fixture_tick);
        if (moved())
            co_return;
        state->health->beat("audio");
        state->health->ok("audio");
        if (position >= all.size()) {
            if (!util::env_switch("LUMENFOLD_FIXTURE_LOOP")) {
                co_await runtime::sleep(t.fixture_tail);
                if (moved())
                    co_return;
                state->audio_queue->close();
                state->listening.store(false);
                set_audio(app, *state, "idle", false);
                co_return;
            }
            position = 0;
        }
        std::size_t n = std::min(k_chunk_samples, all.size() - position);
        feed_chunk(*state, all.subspan(position, n));
        position += n;
    }
}

runtime::Task<void> run_mock_timeline(shell::Shell& app, state::SharedState state, std::uint64_t generation)
{
    auto const t = state->timings.audio;
    util::say("[audio] mock timeline gen=" + std::to_string(generation) + "\n");
    auto start = Clock::now();
    for (std::size_t i = 0; i < k_mock_lines.size(); ++i) {
        std::string line(k_mock_lines[i]);
        co_await sleep_until(start + t.mock_at[i]);
        if (state->capture_gen.load(std::memory_order_acquire) != generation)
            co_return;
        state->health->beat("stt");
        std::string partial;
        std::size_t from = 0;
        for (std::size_t w = 0; w < k_mock_partial_words && from <= line.size(); ++w) {
            std::size_t space = line.find(' ', from);
            std::size_t end = space == std::string::npos ? line.size() : space;
            partial += line.substr(from, end - from) + " ";
            app.emit_coalesced("transcript", state::TranscriptLine { util::trim(partial), false, util::now_ms() }.to_json(),
                shell::Shell::Supersede::Yes);
            co_await runtime::sleep(t.mock_word_gap);
            if (space == std::string::npos)
                break;
            from = space + 1;
        }
        app.emit_coalesced("transcript", state::TranscriptLine { line, true, util::now_ms() }.to_json(), shell::Shell::Supersede::No);
        auto ms = util::ms_since(start);
        util::say("[audio] mock line at " + std::to_string(ms) + " ms: " + line.substr(0, k_mock_log_bytes) + "\n");
        co_await session::on_final_line(app, state, line);
    }
}

}
