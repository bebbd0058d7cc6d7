// The audio path's costs: pushing and popping chunks through the queue, and the speech worker streaming
// real-time audio to the fake relay on 127.0.0.1. Chunks are pushed by a task on the runtime, as the
// capture loop does. The streaming benchmark reports the CPU time of the runtime's threads per minute
// of audio and as a share of one core, less what the producer alone costs them (measured first,
// without a consumer), so worker_* is the queue's consumer side and the speech worker; the relay's
// own thread is reported apart. Also the latency a chunk adds between entering the queue and its
// frame arriving at the relay (median and 99th percentile).
#include "app/app.hpp"
#include "bench_support.hpp"
#include "listening/audio.hpp"
#include "core/audio_queue.hpp"
#include "shell/headless/headless_shell.hpp"
#include "core/state.hpp"
#include "listening/stt.hpp"

#if __has_include("relay/fake_relay.hpp")
#include "relay/fake_relay.hpp"
#define LUMENFOLD_BENCH_RELAY 1
#endif

#ifdef LUMENFOLD_AUDIO_HELPER_PATH
#include "child.hpp"
#include "pulse_daemon.hpp"
#include "signal.hpp"
#endif

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <unistd.h>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The state of one run: its data folder, and the relay stand-in for speech.
state::SharedState relay_state(std::filesystem::path const& dir, std::string base)
{
    config::Config config;
    config.data_dir = dir;
    config.proxy_base = std::move(base);
    config.proxy_token = "test-token";
    config.deepgram_model = "nova-3";
    config.deepgram_language = "en";
    return app::make_state({ .config = std::move(config) });
}

double cpu_seconds()
{
    rusage u {};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Nanoseconds each thread of the process has run, by thread id (the scheduler's own count).
std::map<long, double> thread_cpu_ns()
{
    std::map<long, double> out;
    for (auto const& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(entry.path() / "schedstat");
        double ns = 0;
        if (in >> ns)
            out[std::stol(entry.path().filename().string())] = ns;
    }
    return out;
}

// The first line of a /proc file, or "" when it cannot be read.
std::string first_line(std::filesystem::path const& file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// Times a thread (its /proc task folder) went to sleep, plus, with `preemptions`, the times it was
// preempted.
double switches_of(std::filesystem::path const& task, bool preemptions)
{
    std::ifstream in(task / "status");
    std::string line;
    double n = 0;
    while (std::getline(in, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || (preemptions && line.rfind("nonvoluntary_ctxt_switches:", 0) == 0))
            n += std::stod(line.substr(line.find(':') + 1));
    }
    return n;
}

// Times the threads of `pid` (0: this process) whose name is `thread` (empty: all) went to sleep: the
// wake-ups they cost.
double wakeups(pid_t pid, std::string const& thread = {})
{
    double n = 0;
    std::error_code ec;
    auto const tasks = std::filesystem::path("/proc") / (pid ? std::to_string(pid) : "self") / "task";
    for (auto const& entry : std::filesystem::directory_iterator(tasks, ec)) {
        if (thread.empty() || first_line(entry.path() / "comm") == thread)
            n += switches_of(entry.path(), false);
    }
    return n;
}

// A child of this process by its program name, or 0.
pid_t child_named(std::string const& name)
{
    std::error_code ec;
    for (auto const& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream in(entry.path() / "children");
        pid_t pid = 0;
        while (in >> pid) {
            if (first_line("/proc/" + std::to_string(pid) + "/comm") == name)
                return pid;
        }
    }
    return 0;
}

// Times each thread has been switched out (gave up the processor or was preempted), by thread id.
std::map<long, double> thread_switches()
{
    std::map<long, double> out;
    for (auto const& entry : std::filesystem::directory_iterator("/proc/self/task"))
        out[std::stol(entry.path().filename().string())] = switches_of(entry.path(), true);
    return out;
}

void BM_QueuePushPop(benchmark::State& st)
{
    audio_queue::AudioQueue q(500);
    audio_queue::Chunk chunk(640, 1);
    for (auto _ : st) {
        q.push(chunk);
        auto c = q.try_pop();
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_QueuePushPop);

void BM_QueuePushPopAsync(benchmark::State& st)
{
    audio_queue::AudioQueue q(500);
    audio_queue::Chunk chunk(640, 1);
    for (auto _ : st) {
        for (int i = 0; i < 100; ++i)
            q.push(chunk);
        runtime::block_on([&]() -> runtime::Task<void> {
            for (int i = 0; i < 100; ++i)
                benchmark::DoNotOptimize(co_await q.pop_async(200ms));
        }());
    }
    st.SetItemsProcessed(st.iterations() * 100);
}
BENCHMARK(BM_QueuePushPopAsync);

#ifdef LUMENFOLD_BENCH_RELAY
// Streams `seconds` of audio in real time (one chunk per 20 ms) through the queue to the fake relay;
// under the 20 s after which a relay that sends nothing back counts as gone and is dialled again.
// Feeds n chunks into the queue, one per 20 ms, from a task on the runtime as the capture loop does
// (each chunk numbered in its first bytes); notes when each went in.
runtime::Task<void> produce(audio_queue::AudioQueue& queue, std::size_t n, std::vector<Clock::time_point>& pushed)
{
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    auto next = Clock::now();
    for (std::size_t i = 0; i < n; ++i) {
        timer.expires_at(next);
        co_await timer.async_wait(boost::asio::use_awaitable);
        next += 20ms;
        audio_queue::Chunk c(640);
        std::memcpy(c.data(), &i, sizeof i);
        pushed[i] = Clock::now();
        queue.push(std::move(c));
    }
}

// CPU seconds and context switches of the runtime's threads (every thread but the excluded ones).
struct Usage {
    double cpu_s { 0 };
    double switches { 0 };
};
Usage runtime_usage(std::set<long> const& excluded)
{
    Usage u;
    for (auto const& [tid, ns] : thread_cpu_ns()) {
        if (!excluded.contains(tid))
            u.cpu_s += ns / 1e9;
    }
    for (auto const& [tid, n] : thread_switches()) {
        if (!excluded.contains(tid))
            u.switches += n;
    }
    return u;
}

// The fake relay, and the threads it brought, which the runtime's figures leave out.
struct RelayApart {
    std::unique_ptr<fake_relay::FakeRelay> relay;
    std::set<long> threads;

    static std::optional<RelayApart> start()
    {
        auto before = thread_cpu_ns();
        auto r = fake_relay::FakeRelay::create();
        if (!r)
            return std::nullopt;
        RelayApart out { std::move(*r), {} };
        for (auto const& [tid, ns] : thread_cpu_ns()) {
            if (!before.contains(tid))
                out.threads.insert(tid);
        }
        return out;
    }
};

void BM_SpeechWorkerRealTime(benchmark::State& st)
{
    auto const seconds = int(st.range(0));
    auto const chunks = std::size_t(seconds * 50);
    // The runtime's threads exist before the relay's, so the relay's thread is the one that appears.
    runtime::context();
    for (auto _ : st) {
        auto apart = RelayApart::start();
        if (!apart) {
            st.SkipWithError("the fake relay did not start");
            return;
        }
        auto& relay = apart->relay;
        std::set<long> const relay_threads = apart->threads;
        std::set<long> excluded = relay_threads;
        excluded.insert(::gettid());

        // The producer alone first: what the runtime spends on 20 ms wake-ups and pushes without any
        // consumer, to be taken off the total.
        auto const baseline_chunks = std::size_t(bench_support::count(10, 1) * 50);
        audio_queue::AudioQueue unwatched(500);
        std::vector<Clock::time_point> unused(baseline_chunks);
        auto base0 = runtime_usage(excluded);
        auto base_wall0 = Clock::now();
        runtime::spawn(produce(unwatched, baseline_chunks, unused)).wait_for(60s);
        auto base1 = runtime_usage(excluded);
        double base_wall = std::chrono::duration<double>(Clock::now() - base_wall0).count();

        auto dir = std::filesystem::temp_directory_path() / ("lumenfold-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        shell::HeadlessShell app;
        auto state = relay_state(dir, relay->base_url());

        std::uint64_t gen = state->capture_gen.fetch_add(1) + 1;
        audio::start_stt(app, state, gen);
        // Stops the speech worker and removes the folder, on every way out of this run.
        struct EndRun {
            state::SharedState const& state;
            std::filesystem::path const& dir;
            ~EndRun()
            {
                state->capture_gen.fetch_add(1);
                if (auto t = state->stt_task.get())
                    t->wait_for(5s);
                std::error_code ec;
                std::filesystem::remove_all(dir, ec);
            }
        } end_run { state, dir };
        if (!relay->wait_stt_connections(1, 5s)) {
            st.SkipWithError("the speech worker never connected to the fake relay");
            return;
        }
        std::this_thread::sleep_for(100ms);

        std::vector<Clock::time_point> pushed(chunks);
        auto relay0 = thread_cpu_ns();
        auto use0 = runtime_usage(excluded);
        double cpu0 = cpu_seconds();
        auto wall0 = Clock::now();
        runtime::spawn(produce(*state->audio_queue, chunks, pushed)).wait_for(std::chrono::seconds(seconds + 60));
        // Audio that never reached the relay has no latency and no cost worth reporting.
        if (!relay->wait_audio_bytes(chunks * 640, 5s)) {
            st.SkipWithError("the fake relay did not receive all the audio streamed to it");
            return;
        }
        auto use1 = runtime_usage(excluded);
        double cpu = cpu_seconds() - cpu0;
        double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
        double relay_s = 0;
        for (auto const& [tid, ns] : thread_cpu_ns()) {
            if (relay_threads.contains(tid))
                relay_s += (ns - relay0[tid]) / 1e9;
        }
        double runtime_pct = (use1.cpu_s - use0.cpu_s) / wall * 100.0;
        double baseline_pct = (base1.cpu_s - base0.cpu_s) / base_wall * 100.0;
        double switches_per_chunk = (use1.switches - use0.switches) / double(chunks);
        double baseline_switches_per_chunk = (base1.switches - base0.switches) / double(baseline_chunks);

        std::vector<double> latency_ms;
        for (auto const& conn : relay->stt_connections()) {
            for (auto const& f : conn.received) {
                if (f.kind != fake_relay::WsFrame::Kind::Binary || f.data.size() < sizeof(std::size_t))
                    continue;
                std::size_t i;
                std::memcpy(&i, f.data.data(), sizeof i);
                if (i < chunks)
                    latency_ms.push_back(std::chrono::duration<double, std::milli>(f.at - pushed[i]).count());
            }
        }
        std::sort(latency_ms.begin(), latency_ms.end());
        auto pct = [&](double p) { return latency_ms.empty() ? -1.0 : latency_ms[std::min(latency_ms.size() - 1, std::size_t(p * double(latency_ms.size())))]; };

        st.SetIterationTime(wall);
        st.counters["frames"] = double(latency_ms.size());
        st.counters["process_cpu_pct_of_core"] = cpu / wall * 100.0;
        st.counters["runtime_cpu_pct_of_core"] = runtime_pct;
        st.counters["producer_only_cpu_pct_of_core"] = baseline_pct;
        st.counters["worker_cpu_pct_of_core"] = runtime_pct - baseline_pct;
        st.counters["worker_cpu_s_per_audio_min"] = (runtime_pct - baseline_pct) / 100.0 * 60.0;
        st.counters["worker_switches_per_chunk"] = switches_per_chunk - baseline_switches_per_chunk;
        st.counters["relay_cpu_pct_of_core"] = relay_s / wall * 100.0;
        st.counters["latency_p50_ms"] = pct(0.50);
        st.counters["latency_p99_ms"] = pct(0.99);
    }
}
BENCHMARK(BM_SpeechWorkerRealTime)->Arg(bench_support::count(20, 1))->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Live capture end to end: a capture helper that writes numbered frames in batches of n (st.range(0))
// every n x 20 ms, as the real helper writes the frames it has gathered at once, read by the capture loop
// and streamed by the speech worker to the fake relay. Reports the latency from a frame's write to its
// arrival at the relay (median and 99th percentile), and the context switches and CPU time of the
// runtime's threads per helper write. The helper is `cat` of a FIFO the benchmark writes into, so the
// write times are the benchmark's own.
void BM_LiveCaptureToRelay(benchmark::State& st)
{
    auto const batch = std::size_t(st.range(0));
    auto const seconds = bench_support::count(10, 1);
    auto const writes = std::size_t(seconds) * 50 / batch;
    runtime::context();
    for (auto _ : st) {
        auto apart = RelayApart::start();
        if (!apart) {
            st.SkipWithError("the fake relay did not start");
            return;
        }
        auto& relay = apart->relay;
        std::set<long> excluded = apart->threads;
        excluded.insert(::gettid());

        auto dir = std::filesystem::temp_directory_path() / ("lumenfold-capture-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        auto const fifo = dir / "frames";
        auto const helper = dir / "helper.sh";
        if (::mkfifo(fifo.c_str(), 0600) != 0) {
            st.SkipWithError("no FIFO for the helper");
            return;
        }
        {
            std::ofstream script(helper);
            script << "#!/bin/sh\nexec cat '" << fifo.string() << "'\n";
        }
        std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
        ::setenv("LUMENFOLD_AUDIO_HELPER", helper.c_str(), 1);

        shell::HeadlessShell app;
        auto state = relay_state(dir, relay->base_url());
        // Stops capture and the speech worker and removes the folder, on every way out of this run.
        struct EndRun {
            shell::HeadlessShell& app;
            state::SharedState const& state;
            std::filesystem::path const& dir;
            ~EndRun()
            {
                state->capture_gen.fetch_add(1);
                runtime::block_on(audio::stop_capture(app, state));
                if (auto t = state->stt_task.get())
                    t->wait_for(5s);
                ::unsetenv("LUMENFOLD_AUDIO_HELPER");
                std::error_code ec;
                std::filesystem::remove_all(dir, ec);
            }
        } end_run { app, state, dir };
        if (auto started = runtime::block_on(audio::start_live(app, state, "mic")); !started) {
            st.SkipWithError(started.error().message.c_str());
            return;
        }
        // Opening the FIFO waits for the helper's cat to open it.
        int fd = ::open(fifo.c_str(), O_WRONLY);
        if (fd < 0 || !relay->wait_stt_connections(1, 5s)) {
            st.SkipWithError("the helper or the speech worker did not start");
            return;
        }
        std::this_thread::sleep_for(100ms);

        std::vector<Clock::time_point> written(writes * batch);
        std::vector<std::uint8_t> bytes(batch * 640);
        auto use0 = runtime_usage(excluded);
        auto wall0 = Clock::now();
        auto next = wall0;
        for (std::size_t w = 0; w < writes; ++w) {
            std::this_thread::sleep_until(next);
            next += batch * 20ms;
            auto const now = Clock::now();
            for (std::size_t f = 0; f < batch; ++f) {
                std::size_t i = w * batch + f;
                std::memcpy(bytes.data() + f * 640, &i, sizeof i);
                written[i] = now;
            }
            if (::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) {
                ::close(fd);
                st.SkipWithError("the helper stopped reading");
                return;
            }
        }
        bool const arrived = relay->wait_audio_bytes(written.size() * 640, 5s);
        auto use1 = runtime_usage(excluded);
        double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
        ::close(fd);
        if (!arrived) {
            st.SkipWithError("the fake relay did not receive all the audio written");
            return;
        }

        std::vector<double> latency_ms;
        for (auto const& conn : relay->stt_connections()) {
            for (auto const& f : conn.received) {
                if (f.kind != fake_relay::WsFrame::Kind::Binary || f.data.size() < sizeof(std::size_t))
                    continue;
                std::size_t i;
                std::memcpy(&i, f.data.data(), sizeof i);
                if (i < written.size())
                    latency_ms.push_back(std::chrono::duration<double, std::milli>(f.at - written[i]).count());
            }
        }
        st.SetIterationTime(wall);
        st.counters["frames"] = double(latency_ms.size());
        st.counters["latency_p50_ms"] = bench_support::percentile(latency_ms, 0.50);
        st.counters["latency_p99_ms"] = bench_support::percentile(latency_ms, 0.99);
        st.counters["runtime_switches_per_write"] = (use1.switches - use0.switches) / double(writes);
        st.counters["runtime_cpu_s_per_audio_min"] = (use1.cpu_s - use0.cpu_s) / wall * 60.0;
    }
}
BENCHMARK(BM_LiveCaptureToRelay)->Arg(1)->Arg(5)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

#ifdef LUMENFOLD_AUDIO_HELPER_PATH
// Where each click of a stream of clicks starts: a sample above `threshold` after at least 10 ms below
// it. `samples` is mono at `rate`.
std::vector<std::size_t> click_starts(std::vector<std::int16_t> const& samples, double rate, int threshold)
{
    std::vector<std::size_t> out;
    auto const quiet_needed = std::size_t(rate / 100);
    std::size_t quiet = quiet_needed;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        int const v = std::abs(int(samples[i]));
        if (v > threshold && quiet >= quiet_needed)
            out.push_back(i);
        quiet = v > threshold ? 0 : quiet + 1;
    }
    return out;
}

// The real helper between a private sound server and the fake relay: the latency from the moment the
// sound server hands out a microphone block to the moment its audio arrives at the relay, through the
// helper's resampler and frame batching, the capture loop and the speech worker. The microphone
// delivers 43 ms blocks, as many USB and Bluetooth ones do: a recorder beside the helper (parec) asks
// for them, and is also the clock, since both clients receive each block together. Clicks played into
// the microphone 47 ms apart fall at every place in a block; each click's latency is the time from the
// block that held it reaching parec to the frame that holds it reaching the relay. Arg 0: mode "mic";
// 1: "mix", with the output's monitor (silence) delivering its 100 ms blocks beside it.
void BM_SoundServerBlockToRelay(benchmark::State& st)
{
    std::string const mode = st.range(0) == 0 ? "mic" : "mix";
    auto const seconds = bench_support::count(20, 3);
    runtime::context();
    for (auto _ : st) {
        auto apart = RelayApart::start();
        if (!apart) {
            st.SkipWithError("the fake relay did not start");
            return;
        }
        auto& relay = apart->relay;
        // Empty results every 3 s of audio, as the service sends while it hears nothing: a relay that
        // stays quiet for 20 s is taken for a dead one, and the reconnection would hold the audio up.
        std::vector<fake_relay::SttItem> quiet_results;
        for (int k = 1; k <= (seconds + 10) / 3; ++k)
            quiet_results.push_back({ .at = 3.0 * k, .type = fake_relay::SttItem::Type::Results });
        relay->script_stt(std::move(quiet_results));
        testsupport::PulseDaemon daemon({ .null_sink = true, .microphone = testsupport::Microphone::Tone });
        // The microphone plays the benchmark's clicks instead of its tone.
        daemon.run_client({ "pactl", "unload-module", "module-sine" });

        // The helper is the application's child and reaches the sound server through its environment.
        std::vector<std::pair<std::string, std::optional<std::string>>> saved;
        for (auto const& [name, value] : daemon.client_env()) {
            char const* old = std::getenv(name.c_str());
            saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
        }
        // LUMENFOLD_BENCH_AUDIO_HELPER: another build of the helper, to compare.
        char const* other_helper = std::getenv("LUMENFOLD_BENCH_AUDIO_HELPER");
        ::setenv("LUMENFOLD_AUDIO_HELPER", other_helper ? other_helper : LUMENFOLD_AUDIO_HELPER_PATH, 1);

        testsupport::ChildOptions probe_options;
        probe_options.argv = { "parec", "--device=mic", "--latency-msec=43", "--raw", "--format=s16le", "--rate=48000", "--channels=1" };
        probe_options.env = daemon.client_env();
        testsupport::Child probe(std::move(probe_options));
        // What parec received and when: its bytes, and the byte count after each read.
        std::string probe_bytes;
        std::vector<std::pair<std::size_t, Clock::time_point>> probe_reads;
        std::atomic<bool> probing { true };
        std::thread reader([&] {
            char buffer[65536];
            while (probing) {
                pollfd p { probe.stdout_fd(), POLLIN, 0 };
                if (::poll(&p, 1, 100) <= 0)
                    continue;
                ssize_t const n = ::read(probe.stdout_fd(), buffer, sizeof buffer);
                if (n <= 0)
                    break;
                auto const now = Clock::now();
                probe_bytes.append(buffer, std::size_t(n));
                probe_reads.emplace_back(probe_bytes.size(), now);
            }
        });

        auto dir = std::filesystem::temp_directory_path() / ("lumenfold-block-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        shell::HeadlessShell app;
        auto state = relay_state(dir, relay->base_url());
        struct EndRun {
            shell::HeadlessShell& app;
            state::SharedState const& state;
            std::filesystem::path const& dir;
            std::atomic<bool>& probing;
            std::thread& reader;
            std::vector<std::pair<std::string, std::optional<std::string>>> const& saved;
            ~EndRun()
            {
                state->capture_gen.fetch_add(1);
                runtime::block_on(audio::stop_capture(app, state));
                if (auto t = state->stt_task.get())
                    t->wait_for(5s);
                probing = false;
                if (reader.joinable())
                    reader.join();
                ::unsetenv("LUMENFOLD_AUDIO_HELPER");
                for (auto const& [name, value] : saved)
                    value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
                std::error_code ec;
                std::filesystem::remove_all(dir, ec);
            }
        } end_run { app, state, dir, probing, reader, saved };
        if (auto started = runtime::block_on(audio::start_live(app, state, mode)); !started) {
            st.SkipWithError(started.error().message.c_str());
            return;
        }
        // A second of audio at the relay: the helper, parec and the speech worker all run.
        if (!relay->wait_audio_bytes(32000, 10s)) {
            st.SkipWithError("no audio reached the relay");
            return;
        }

        constexpr unsigned rate = 48000;
        constexpr std::size_t apart_frames = rate * 47 / 1000;
        // Two quiet seconds after the last click, so that it goes through while the playback still runs.
        std::vector<std::int16_t> clicks(std::size_t(seconds + 2) * rate);
        std::size_t played = 0;
        for (std::size_t at = rate / 2; at + apart_frames < std::size_t(seconds) * rate; at += apart_frames, ++played) {
            // A 1 ms half sine: well inside what 16 kHz keeps.
            for (std::size_t i = 0; i < rate / 1000; ++i)
                clicks[at + i] = std::int16_t(30000 * std::sin(3.14159265358979 * double(i) / (rate / 1000.0)));
        }
        auto const wav = daemon.folder() + "/clicks.wav";
        testsupport::write_wav(wav, rate, 1, clicks);
        auto player = daemon.start_client({ "paplay", "--device=micsink", wav });
        auto const wall0 = Clock::now();
        pid_t const helper = child_named("lumenfold-audio");
        double const helper_wakeups0 = wakeups(helper);
        double const audio_wakeups0 = wakeups(0, "audio");
        player->wait_for(std::chrono::seconds(seconds + 10));
        double const clicks_wall = std::chrono::duration<double>(Clock::now() - wall0).count();
        double const helper_wakeups = helper ? (wakeups(helper) - helper_wakeups0) / clicks_wall : -1;
        double const audio_wakeups = (wakeups(0, "audio") - audio_wakeups0) / clicks_wall;
        // The last clicks are out once the relay has heard a quiet half second after them.
        auto const received_bytes = [&] {
            std::size_t bytes = 0;
            for (auto const& conn : relay->stt_connections())
                bytes += conn.audio_bytes;
            return bytes;
        };
        relay->wait_audio_bytes(received_bytes() + 16000, 5s);
        double const wall = std::chrono::duration<double>(Clock::now() - wall0).count();

        // The relay's audio, one sample per 16 kHz tick, and when the frame holding each arrived.
        std::vector<std::int16_t> heard;
        std::vector<Clock::time_point> heard_at;
        for (auto const& conn : relay->stt_connections()) {
            for (auto const& f : conn.received) {
                if (f.kind != fake_relay::WsFrame::Kind::Binary)
                    continue;
                for (std::size_t i = 0; i + 1 < f.data.size(); i += 2) {
                    heard.push_back(std::int16_t(std::uint16_t(std::uint8_t(f.data[i]) | (std::uint8_t(f.data[i + 1]) << 8))));
                    heard_at.push_back(f.at);
                }
            }
        }
        probing = false;
        reader.join();
        auto const recorded = testsupport::samples_from_bytes(probe_bytes);

        // In mix the microphone is at half its level.
        auto const at_relay = click_starts(heard, 16000, 6000);
        auto const at_probe = click_starts(recorded, rate, 12000);
        if (at_probe.size() != played || at_relay.size() + 2 < played) {
            st.SkipWithError(("clicks played " + std::to_string(played) + ", recorded " + std::to_string(at_probe.size()) + ", at the relay "
                + std::to_string(at_relay.size())).c_str());
            return;
        }
        std::vector<double> latency_ms;
        for (std::size_t j = 0; j < at_relay.size(); ++j) {
            auto const byte = (at_probe[j] + 1) * 2;
            auto const read = std::lower_bound(probe_reads.begin(), probe_reads.end(), byte,
                [](auto const& r, std::size_t b) { return r.first < b; });
            if (read == probe_reads.end())
                continue;
            latency_ms.push_back(std::chrono::duration<double, std::milli>(heard_at[at_relay[j]] - read->second).count());
        }
        st.SetIterationTime(wall);
        st.counters["clicks"] = double(latency_ms.size());
        st.counters["latency_p50_ms"] = bench_support::percentile(latency_ms, 0.50);
        st.counters["latency_p99_ms"] = bench_support::percentile(latency_ms, 0.99);
        st.counters["latency_max_ms"] = bench_support::percentile(latency_ms, 1.0);
        st.counters["probe_reads_per_s"] = double(probe_reads.size()) / wall;
        // While the clicks played: the helper's wake-ups (all threads) and the application's "audio" thread's.
        st.counters["helper_wakeups_per_s"] = helper_wakeups;
        st.counters["audio_thread_wakeups_per_s"] = audio_wakeups;
        st.counters["relay_connections"] = double(relay->stt_connections().size());
    }
}
BENCHMARK(BM_SoundServerBlockToRelay)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
#endif
#endif

}
