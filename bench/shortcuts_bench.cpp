// From a shortcut's key edge, as the shell hands it over on the main thread, to the first line of its
// action: the callback lookup, the "hotkey" trace (with diagnostics on, the writer appending to a real
// file) and the call into the action. The X side before it is one map lookup in the key filter.
#include "app/app.hpp"
#include "bench_support.hpp"
#include "core/diag.hpp"
#include "core/journal.hpp"
#include "core/state.hpp"
#include "shortcuts/hotkeys.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class KeyShell : public bench_support::WindowlessShell {
public:
    void edge(shell::Shortcut const& s) { dispatch_shortcut(s, shell::KeyEdge::Pressed); }
};

void press_to_action(benchmark::State& st, bool diagnostics)
{
    fs::path dir = fs::temp_directory_path() / ("lumenfold-bench-keys-" + std::to_string(::getpid()) + (diagnostics ? "-d" : ""));
    fs::create_directories(dir);
    auto state = app::make_state({ .config = { .data_dir = dir }, .journal = journal::Journal::open(dir / "session.jsonl") });
    if (diagnostics) {
        ::setenv("LUMENFOLD_DIAG", "1", 1);
        (void)state->diag->start(dir, "bench");
    }
    KeyShell app;
    Clock::time_point started;
    Clock::time_point acted;
    auto shortcut = hotkeys::shortcut_for("KeyB");
    auto registered = app.register_shortcut(shortcut, hotkeys::traced(app, state, [&](shell::Shell&, state::SharedState const&, shell::KeyEdge) { acted = Clock::now(); }));
    if (!registered)
        st.SkipWithError(("the shortcut was not registered: " + registered.error().message).c_str());

    std::vector<double> ns;
    ns.reserve(1 << 18);
    for (auto _ : st) {
        started = Clock::now();
        app.edge(shortcut);
        // An edge that never reached the action leaves no time to measure.
        if (acted < started) {
            st.SkipWithError("the key edge did not reach the action");
            break;
        }
        if (ns.size() < ns.capacity())
            ns.push_back(double(std::chrono::duration_cast<std::chrono::nanoseconds>(acted - started).count()));
    }
    std::sort(ns.begin(), ns.end());
    if (!ns.empty()) {
        st.counters["median_ns"] = ns[ns.size() / 2];
        st.counters["p99_ns"] = ns[ns.size() * 99 / 100];
    }
    if (diagnostics) {
        state->diag->stop();
        ::unsetenv("LUMENFOLD_DIAG");
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

void BM_ShortcutPressToAction(benchmark::State& st) { press_to_action(st, false); }
void BM_ShortcutPressToActionWithDiagnostics(benchmark::State& st) { press_to_action(st, true); }

}

BENCHMARK(BM_ShortcutPressToAction)->Iterations(bench_support::count(100'000))->UseRealTime();
BENCHMARK(BM_ShortcutPressToActionWithDiagnostics)->Iterations(bench_support::count(100'000))->UseRealTime();
