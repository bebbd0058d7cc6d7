/*
 * Exercises the headless shell by itself: command invocation, event subscription and delivery,
 * posting work to the main thread, shortcuts, windows, and coalesced events. Each test builds a
 * shell with make_shell, starts it, drives it and stops it. drain runs the work queued for the
 * main thread, so deliveries can be checked afterwards. delivered(page) shows what reached one
 * page, while events() and events_named record every emission, delivered or not.
 */
#include "shell/headless/headless_shell.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using shell::json;

namespace {

// A shell with a small handler: "echo" replies its args at once, "later" replies from another
// thread, anything else is unknown.
std::unique_ptr<shell::HeadlessShell> make_shell()
{
    auto s = std::make_unique<shell::HeadlessShell>();
    // The handler captures a raw pointer, so it does not own the shell that owns it.
    auto* raw = s.get();
    s->set_invoke_handler([raw](shell::Invoke const& call) {
        if (call.name() == "echo") {
            EXPECT_TRUE(raw->is_main_thread());
            // A missing "value" key makes arg fail, which surfaces as the "missing required key
            // value" error.
            call.resolve(shell::arg<json>(call, "value"));
            return true;
        }
        if (call.name() == "later") {
            // The call is copied into the detached thread, so it can still be resolved after the
            // handler has returned true.
            std::thread([call] { call.resolve("done"); }).detach();
            return true;
        }
        // Returning false is what produces the "command <name> not found" error.
        return false;
    });
    return s;
}

}

TEST(HeadlessShell, InvokeRoundTripsAndRefusesUnknownAndBadArguments)
{
    auto s = make_shell();
    s->start();
    EXPECT_EQ(s->invoke_wait("answer", "echo", { { "value", { 1, 2 } } }).value(), json({ 1, 2 }));
    EXPECT_EQ(s->invoke_wait("answer", "later").value(), "done");

    // Names are case-sensitive, so "Echo" is unknown.
    auto unknown = s->invoke_wait("answer", "Echo");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "command Echo not found");

    auto missing = s->invoke_wait("answer", "echo", json::object());
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("missing required key value"), std::string::npos);
    EXPECT_EQ(s->stop(), 0);
}

TEST(HeadlessShell, EventsReachOnlySubscribedPagesAndTheDiagPageCannotSubscribe)
{
    auto s = make_shell();
    s->start();
    ASSERT_TRUE(s->subscribe("answer", "status"));
    ASSERT_TRUE(s->subscribe("wisp", "status"));
    auto refused = s->subscribe("diag", "status");
    ASSERT_FALSE(refused);
    // The diag page is refused listen permission, so it never gets events.
    EXPECT_EQ(refused.error().message, "builtin:listen not allowed on window diag");

    s->emit("status", json { { "listening", false } });
    s->emit_to("answer", "settings", json { { "scale", 1.0 } });
    s->emit("health", json::object()); // nobody listens

    // Answer gets one event, the status broadcast. The targeted settings event is not delivered,
    // since answer never subscribed to "settings".
    EXPECT_EQ(s->delivered("answer").size(), 1u);
    EXPECT_EQ(s->delivered("wisp").size(), 1u);
    EXPECT_TRUE(s->delivered("diag").empty());

    // The observer records all three emissions, including the one nobody listens to. A broadcast
    // has no target.
    auto all = s->events();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_FALSE(all[0].target);
    EXPECT_EQ(all[1].target, "answer");
    EXPECT_EQ(all[1].payload, json({ { "scale", 1.0 } }));
    s->stop();
}

TEST(HeadlessShell, MainThreadPostingRunsInlineOnMainAndFailsAfterExit)
{
    auto s = make_shell();
    s->start();
    auto on_main = s->call_on_main([&] {
        bool inner = false;
        // run_on_main called from the main thread runs inline, so inner is already true when the
        // lambda returns.
        s->run_on_main([&] { inner = true; }); // already on main: runs inline
        return inner && s->is_main_thread();
    });
    EXPECT_TRUE(on_main.get());
    s->stop();
    // After stop, posting fails: run_on_main returns false and call_on_main's future throws.
    EXPECT_FALSE(s->run_on_main([] { }));
    EXPECT_THROW(s->call_on_main([] { return 1; }).get(), std::runtime_error);
}

TEST(HeadlessShell, ShortcutsAreRefusedTwiceAndDeliverEdgesOnMain)
{
    auto s = make_shell();
    s->start();
    auto combo = shell::Shortcut::parse("Control+Alt+KeyG").value();
    std::vector<shell::KeyEdge> edges;
    // Registration from a non-main thread waits for the main thread's answer.
    ASSERT_TRUE(s->register_shortcut(combo, [&](auto const&, shell::KeyEdge e) {
        EXPECT_TRUE(s->is_main_thread());
        edges.push_back(e);
    }));
    auto again = s->register_shortcut(combo, [](auto const&, auto) { });
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "shortcut Control+Alt+KeyG is already registered");

    auto taken = shell::Shortcut::parse("Control+Alt+KeyX").value();
    // fail_grab makes the next grab of this combo fail. The failed registration must not leave the
    // combo counted as registered.
    s->fail_grab(taken, "grab refused by the X server");
    EXPECT_FALSE(s->register_shortcut(taken, [](auto const&, auto) { }));
    EXPECT_FALSE(s->is_registered(taken));

    s->press(combo);
    s->release(combo);
    // Press and release are queued for the main thread. Only after drain do both edges arrive, in
    // order.
    s->drain();
    EXPECT_EQ(edges, (std::vector { shell::KeyEdge::Pressed, shell::KeyEdge::Released }));

    ASSERT_TRUE(s->unregister_shortcut(combo));
    s->press(combo);
    s->drain();
    // After unregistering, a press delivers nothing, so the count stays at two.
    EXPECT_EQ(edges.size(), 2u);
    s->stop();
}

TEST(HeadlessShell, WindowsRecordTheirPropertiesAndVanishWhenClosed)
{
    auto s = make_shell();
    s->set_primary_monitor(shell::Monitor { { 0, 0 }, { 2880, 1800 }, 2.0 });
    s->start();
    shell::WindowConfig config { .label = "answer", .page = "index.html", .size = { 440, 432 }, .min_size = shell::LogicalSize { 440, 200 }, .visible = false };
    auto w = s->build_window(config).value();
    EXPECT_FALSE(s->build_window(config)); // one window per label
    ASSERT_TRUE(w->set_position({ 100, 18 }));
    // The monitor scale is 2.0, so logical (100, 18) becomes physical (200, 36).
    EXPECT_EQ(w->outer_position().value(), (shell::PhysicalPosition { 200, 36 }));
    ASSERT_TRUE(w->set_size({ 308, 302.4 }));
    // The width 308 is raised to the minimum of 440, giving 880 physical. The height 302.4 × 2 =
    // 604.8 rounds to 605.
    EXPECT_EQ(w->inner_size().value(), (shell::PhysicalSize { 880, 605 })); // the minimum width holds
    EXPECT_FALSE(w->is_visible().value());

    ASSERT_TRUE(s->subscribe("answer", "status"));
    ASSERT_TRUE(w->close());
    EXPECT_EQ(s->window("answer"), nullptr);
    EXPECT_FALSE(s->subscribed("answer", "status"));
    // A closed window also drops its subscriptions, and its stale handle refuses further calls.
    EXPECT_FALSE(w->show());
    s->stop();
}

TEST(HeadlessShell, AFloodOfCoalescedEventsKeepsTheMainQueueShortAndThePageGetsTheNewestLines)
{
    auto s = make_shell();
    s->start();
    ASSERT_TRUE(s->subscribe("answer", "transcript"));
    // The main thread is busy while the flood comes in.
    std::promise<void> release;
    // The main thread stays blocked until release is set, so everything emitted meanwhile has to
    // queue.
    auto busy = s->call_on_main([gate = release.get_future().share()] { gate.wait(); });
    constexpr int k_lines = 5000;
    for (int i = 0; i < k_lines; ++i) {
        // Every tenth line is final (9, 19, … 4999), which makes 500 finals. Finals must not be
        // superseded; interim lines replace the interim line before them.
        bool final = i % 10 == 9;
        s->emit_coalesced("transcript", json { { "text", "line " + std::to_string(i) }, { "final", final } },
            final ? shell::Shell::Supersede::No : shell::Shell::Supersede::Yes);
    }
    s->emit_coalesced("transcript", json { { "text", "still speaking" }, { "final", false } }, shell::Shell::Supersede::Yes);
    EXPECT_LE(s->queued(), 1u) << "one delivery waits for the whole flood";
    release.set_value();
    busy.get();
    s->drain();
    s->drain();

    auto got = s->delivered("answer");
    // Only k_coalesced_keep deliveries reach the page: the newest finals plus the last interim
    // line.
    ASSERT_EQ(got.size(), shell::Shell::k_coalesced_keep);
    // The newest finals in order, then the line still being spoken; older lines were dropped and counted.
    for (std::size_t i = 0; i + 1 < got.size(); ++i) {
        // Counting back from the end: for i = size−2, n = 4999; for the entry before it, n = 4989,
        // and so on.
        int n = k_lines - 1 - 10 * int(got.size() - 2 - i);
        EXPECT_EQ(got[i].payload["text"], "line " + std::to_string(n));
        EXPECT_EQ(got[i].payload["final"], true);
    }
    EXPECT_EQ(got.back().payload["text"], "still speaking");
    // Only finals count as dropped: 500 minus the keep−1 finals kept. Superseded interim lines are
    // not counted.
    EXPECT_EQ(s->coalesced_dropped(), std::uint64_t(k_lines / 10 - (shell::Shell::k_coalesced_keep - 1)));
    EXPECT_EQ(s->events_named("transcript").size(), std::size_t(k_lines + 1)) << "every emission is still seen by the observer";

    // With the main thread keeping up, each line reaches the page on its own.
    s->emit_coalesced("transcript", json { { "text", "a" }, { "final", false } }, shell::Shell::Supersede::Yes);
    s->drain();
    s->emit_coalesced("transcript", json { { "text", "a b" }, { "final", true } }, shell::Shell::Supersede::No);
    s->drain();
    got = s->delivered("answer");
    ASSERT_EQ(got.size(), shell::Shell::k_coalesced_keep + 2);
    EXPECT_EQ(got[got.size() - 2].payload["text"], "a");
    // Once the main thread keeps up, the interim line and its final each arrive on their own.
    EXPECT_EQ(got.back().payload["text"], "a b");
    s->stop();
}

TEST(HeadlessShell, CoalescedEventsWaitForAPageStillBusyWithWhatItWasSent)
{
    auto s = make_shell();
    s->start();
    ASSERT_TRUE(s->subscribe("answer", "transcript"));
    ASSERT_TRUE(s->subscribe("answer", "status"));
    auto line = [&](int n, bool final) {
        s->emit_coalesced("transcript", json { { "text", "line " + std::to_string(n) }, { "final", final } },
            final ? shell::Shell::Supersede::No : shell::Shell::Supersede::Yes);
    };
    // The page has not taken its last message: the main thread keeps up, yet nothing more goes to it.
    s->hold_page("answer");
    for (int i = 0; i < 10'000; ++i) {
        line(i, i == 5'000);
        if (i % 1'000 == 0)
            s->drain();
    }
    s->drain();
    EXPECT_TRUE(s->delivered("answer").empty()) << "nothing is called in a page that is behind";
    EXPECT_LE(s->queued(), 1u);
    // Other events are not held back by the transcript's buffer.
    s->emit("status", json { { "n", 1 } });
    s->drain();
    ASSERT_EQ(s->delivered("answer").size(), 1u);

    s->release_page("answer");
    s->drain();
    auto got = s->delivered("answer");
    // The first entry is the status event. After it come the one final line and the newest interim
    // line. Nothing overflowed, so nothing counts as dropped.
    ASSERT_EQ(got.size(), 3u) << "the final line and the newest interim line, nothing else";
    EXPECT_EQ(got[1].payload["text"], "line 5000");
    EXPECT_EQ(got[2].payload["text"], "line 9999");
    EXPECT_EQ(s->coalesced_dropped(), 0u);

    // A page that keeps up gets each line.
    line(10'000, false);
    s->drain();
    EXPECT_EQ(s->delivered("answer").back().payload["text"], "line 10000");
    s->stop();
}
