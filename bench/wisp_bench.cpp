// From the ⌃⌥G key edge to the wisp window shown with its first text: the shortcut's trace, the
// trigger task, the caret lookup's hand-off to the blocking pool (the lookup itself answers at once
// here; its own cost is the caret benchmark's), the record, the "wisp" event, the window placed and
// shown, the suggestion request to the fake relay on 127.0.0.1 answering at once, and the repaint with
// the suggestion. The relay answers at once, so the time measured is this program's share.
#include "app/app.hpp"
#include "bench_support.hpp"
#include "core/journal.hpp"
#include "core/state.hpp"
#include "overlays/overlays.hpp"
#include "platform/fake.hpp"
#include "shell/headless/headless_shell.hpp"
#include "shortcuts/hotkeys.hpp"
#include "wisp/wisp.hpp"

#include "relay/fake_relay.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Waits for the "wisp" event that first carries the suggestion, counting the events as they come.
bool wait_first_text(shell::HeadlessShell& app)
{
    for (std::size_t n = 1; n < 64; ++n) {
        if (!app.wait_event("wisp", std::chrono::seconds(10), n))
            return false;
        auto events = app.events_named("wisp");
        if (events.size() >= n && events[n - 1].payload.value("remaining", "").starts_with("return"))
            return true;
    }
    return false;
}

void BM_WispKeyToFirstText(benchmark::State& st)
{
    fs::path dir = fs::temp_directory_path() / ("lumenfold-bench-wisp-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto relay = fake_relay::FakeRelay::create().value();
    fake_relay::LlmReply reply;
    reply.text = "return a + b";
    relay->script_llm("wisp", reply);

    platform::Fakes fakes;
    platform::install(fakes.services());
    config::Config config;
    config.data_dir = dir;
    config.proxy_base = relay->base_url();
    config.proxy_token = relay->token();
    auto state = app::make_state({ .config = std::move(config), .journal = journal::Journal::open(dir / "session.jsonl") });

    ax::CaretSnapshot caret;
    caret.ok = true;
    caret.trusted = true;
    caret.x = 300;
    caret.y = 400;
    caret.height = 16;
    caret.font_size = 14;
    caret.app = "Editor";
    caret.context_before = "def add(a, b):\n    ";
    caret.full_text = caret.context_before;
    caret.caret_loc = 19;
    state->links.caret_lookup = [caret](bool) { return caret; };

    shell::HeadlessShell app;
    app.set_setup([](shell::Shell& s) { (void)overlays::build_wisp(s); });
    app.start();
    auto const key = hotkeys::shortcut_for("KeyG");
    (void)app.register_shortcut(key, hotkeys::traced(app, state, hotkeys::table()[0].action));

    std::vector<double> total_ms;
    for (auto _ : st) {
        app.clear_events();
        auto const pressed = Clock::now();
        app.call_on_main([&] { app.press(key); }).get();
        if (!wait_first_text(app)) {
            st.SkipWithError("the wisp never showed the suggestion");
            break;
        }
        total_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - pressed).count());
        // The next press starts from a hidden wisp, as a user's would.
        wisp::hide(app, state);
    }
    st.counters["median_ms"] = bench_support::percentile(total_ms, 0.5);
    st.counters["p99_ms"] = bench_support::percentile(total_ms, 0.99);

    state->wisp_gen.fetch_add(1);
    wisp::hide(app, state);
    auto const until = Clock::now() + std::chrono::seconds(10);
    while (state->wisp_work.running() != 0 && Clock::now() < until)
        std::this_thread::yield();
    (void)app.unregister_shortcut(key);
    app.stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}

BENCHMARK(BM_WispKeyToFirstText)->Iterations(bench_support::count(200))->UseRealTime()->Unit(benchmark::kMillisecond);
