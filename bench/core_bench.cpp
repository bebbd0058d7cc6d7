// The cost on the caller's thread of one diagnostics event (with the writer busy appending to a real
// file), and of the dispatcher decoding and answering a synchronous command.
#include "app/app.hpp"
#include "app/commands.hpp"
#include "bench_support.hpp"
#include "core/diag.hpp"
#include "core/health.hpp"
#include "shell/headless/headless_shell.hpp"
#include "core/state.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using util::json;
using Clock = std::chrono::steady_clock;

fs::path bench_dir(char const* name)
{
    std::string pattern = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        std::abort();
    return pattern;
}

// Times every call and reports the median and the 99th percentile besides the mean.
template<class F>
void timed_calls(benchmark::State& st, F call)
{
    std::vector<double> ns;
    ns.reserve(1 << 20);
    for (auto _ : st) {
        auto t0 = Clock::now();
        call();
        auto t1 = Clock::now();
        if (ns.size() < ns.capacity())
            ns.push_back(double(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
    }
    if (ns.empty())
        return;
    std::sort(ns.begin(), ns.end());
    st.counters["median_ns"] = ns[ns.size() / 2];
    st.counters["p99_ns"] = ns[ns.size() * 99 / 100];
}

void BM_DiagEvent(benchmark::State& st)
{
    ::setenv("LUMENFOLD_DIAG", "1", 1);
    diag::Recorder recorder;
    if (!recorder.start(bench_dir("lumenfold-bench-diag"), "bench")) {
        st.SkipWithError("diagnostics did not start");
        return;
    }
    // Another subsystem records steadily, so the writer is appending while the caller records.
    std::atomic<bool> stop { false };
    std::thread other([&] {
        while (!stop.load()) {
            recorder.event("audio", json { { "rms", 0.02 }, { "peak", 0.3 } });
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    std::uint64_t dropped_before = recorder.dropped();
    std::uint64_t events_before = recorder.events();
    std::uint64_t i = 0;
    // The caller records every 20 us or so, a pace the writer sustains (a burst beyond 8192 events
    // would time the cheaper drop instead); the payload is built outside the timed call.
    std::vector<double> ns;
    ns.reserve(std::size_t(st.max_iterations));
    for (auto _ : st) {
        json payload { { "final", true }, { "text", "tell me about a hard bug you fixed" }, { "seq", ++i } };
        auto t0 = Clock::now();
        recorder.event("stt", std::move(payload));
        auto t1 = Clock::now();
        ns.push_back(double(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
        for (auto until = t1 + std::chrono::microseconds(20); Clock::now() < until;) {
        }
    }
    std::sort(ns.begin(), ns.end());
    st.counters["median_ns"] = ns[ns.size() / 2];
    st.counters["p99_ns"] = ns[ns.size() * 99 / 100];
    stop = true;
    other.join();
    st.counters["dropped"] = double(recorder.dropped() - dropped_before);
    st.counters["events"] = double(recorder.events() - events_before);
}
BENCHMARK(BM_DiagEvent)->Iterations(bench_support::count(100'000))->UseRealTime();

struct Dispatch {
    shell::HeadlessShell app;
    fs::path dir = bench_dir("lumenfold-bench-dispatch");
    state::SharedState state = app::make_state({ .config = { .data_dir = dir } });

    Dispatch()
    {
        for (auto const* w : { "audio", "stt", "llm", "overlay" })
            state->health->beat(w);
    }
};

// Times one command; a command answered otherwise than expected (an error where a reply was due, or
// the other way round) ends the run with an error.
void dispatch_one(benchmark::State& st, char const* name, json args, bool refused = false)
{
    static Dispatch d;
    json reply;
    std::optional<bool> answered;
    timed_calls(st, [&] {
        shell::Invoke call("answer", name, args, [&](util::Result<json> r) {
            answered = bool(r);
            reply = r ? std::move(*r) : json(nullptr);
        });
        commands::dispatch(d.app, d.state, call);
        benchmark::DoNotOptimize(reply);
    });
    if (answered != !refused)
        st.SkipWithError(!answered ? "the command gave no answer" : refused ? "the command took arguments it should refuse" : "the command failed");
}

void BM_DispatchGetStatus(benchmark::State& st) { dispatch_one(st, "get_status", json::object()); }
void BM_DispatchDiagStatus(benchmark::State& st) { dispatch_one(st, "diag_status", json::object()); }
void BM_DispatchGetHealth(benchmark::State& st) { dispatch_one(st, "get_health", json::object()); }
void BM_DispatchArgError(benchmark::State& st) { dispatch_one(st, "set_answer_interactive", json { { "active", "yes" } }, true); }
BENCHMARK(BM_DispatchGetStatus);
BENCHMARK(BM_DispatchDiagStatus);
BENCHMARK(BM_DispatchGetHealth);
BENCHMARK(BM_DispatchArgError);

}
