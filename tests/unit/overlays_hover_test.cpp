/*
 * These tests check how the overlays decide that the pointer is over them, and what follows from
 * that decision. A refresh compares the fake pointer's location with the window's rectangle, or
 * with the card part the page reports, then sets a per-window hover flag and switches the native
 * click-through to match. A pointer monitor and a background pointer tick both drive those
 * refreshes. The tick sleeps when nothing is near enough to decide, and wakes for movement or for
 * a window that appears under the pointer. The fixture puts the card at (100, 50) and the hidden
 * wisp at (600, 700) on a 1440 x 900 screen.
 */
#include "overlays_fixture.hpp"
#include "test_support/eventually.hpp"
#include "test_support/threads.hpp"

#include <array>
#include <cmath>

using namespace overlays_test;

namespace {

class Hover : public OverlaysFixture {
protected:
    void SetUp() override
    {
        OverlaysFixture::SetUp();
        // The monitor is set before the overlays are built, and both windows are then moved to
        // fixed points that every case below counts on.
        app.set_primary_monitor(monitor(0, 0, 1440, 900));
        setup_overlays();
        (void)app.window("answer")->set_position({ 100, 50 });
        (void)app.window("wisp")->set_position({ 600, 700 });
    }

    // One refresh of a window against the pointer at (x, y), settled on the main thread.
    bool hover_at(std::string const& label, std::optional<platform::Point> where)
    {
        // hover_at places the fake pointer and refreshes one window. The drain lets the
        // main-thread switch of the pass-through finish before the flag and the native state are
        // read.
        fakes.pointer->set_location(where);
        overlays::refresh_window(app, *state, label);
        app.drain();
        return state->overlays->hover_flag(label)->load();
    }
    // true means clicks pass through the window to whatever lies below it.
    bool click_through(std::string const& label) { return native(label)->ignores_mouse_events; }
};

// factor is the monitor's scale factor, and pointer is the location the fake reports (nullopt:
// none).
struct EdgeCase {
    char const* name;
    double factor;
    std::optional<platform::Point> pointer;
    bool over;
};

// The rectangle is half-open: x runs from 100 up to but not including 540 (100 + 440), and y from
// 50 up to but not including 482 (50 + 432). At 2x, 539.75 is inside and 540 is still out, so the
// test is in points whatever the scale. A NaN coordinate counts as outside.
TEST_F(Hover, TheWindowRectangleHoldsItsLeftAndTopEdgesButNotItsRightAndBottom)
{
    // The card sits at (100, 50), 440 x 432 points.
    EdgeCase const cases[] = {
        { "top left corner", 1.0, platform::Point { 100, 50 }, true },
        { "just inside the bottom right", 1.0, platform::Point { 539.5, 481.5 }, true },
        { "right edge", 1.0, platform::Point { 540, 100 }, false },
        { "bottom edge", 1.0, platform::Point { 200, 482 }, false },
        { "left of the left edge", 1.0, platform::Point { 99.5, 100 }, false },
        { "above the top edge", 1.0, platform::Point { 200, 49.5 }, false },
        { "2x: inside", 2.0, platform::Point { 539.75, 481.75 }, true },
        { "2x: right edge", 2.0, platform::Point { 540, 100 }, false },
        { "no pointer", 1.0, std::nullopt, false },
        { "pointer not finite", 1.0, platform::Point { std::nan(""), 100 }, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        app.set_primary_monitor(monitor(0, 0, 1440, 900, c.factor));
        // Leave the flag in the opposite state so that every case is a change.
        state->overlays->hover_answer = !c.over;
        EXPECT_EQ(hover_at("answer", c.pointer), c.over);
        EXPECT_EQ(click_through("answer"), !c.over);
    }
}

TEST_F(Hover, TheCardCountsOnlyWhereThePageSaysItIs)
{
    // The card's window sits at (100, 50), 440 x 432; the page draws its card 8 points in from the
    // window's sides and top, down to half its height.
    state->overlays->hover_answer = false;
    EXPECT_TRUE(hover_at("answer", platform::Point { 200, 400 })) << "before the page reports, the whole window counts";
    // The box is in page points inside the viewport. Added to the window's (100, 50), it makes the
    // card run from (108, 58) to (532, 266).
    ASSERT_TRUE(overlays::cmd_answer_bounds(app, *state, overlays::PageBox { 8, 8, 432, 216, 440, 432, 14, "" }));
    app.drain();
    // The report re-tests the still pointer at (200, 400); that is below the card's bottom of 266,
    // so the flag drops and click-through comes back without any movement.
    EXPECT_FALSE(state->overlays->hover_flag("answer")->load()) << "the report itself re-tests the pointer below the card";
    EXPECT_TRUE(click_through("answer"));
    // The visible part is kept as fractions of the viewport: 8/440 and 8/432 for the left and top,
    // 432/440 and 216/432 = 0.5 for the right and bottom.
    EXPECT_EQ(native("answer")->visible_part, (platform::VisiblePart { 8 / 440.0, 8 / 432.0, 432 / 440.0, 0.5, 14 / 440.0, "" }));

    // The card's edges are half-open like the window's: 108 and 58 are inside, 266 is not, and its
    // right edge is 532, so 531.5 is in and 533 is out.
    EdgeCase const cases[] = {
        { "on the card", 1.0, platform::Point { 200, 100 }, true },
        { "just above the card's end", 1.0, platform::Point { 200, 265.5 }, true },
        { "the card's end", 1.0, platform::Point { 200, 266 }, false },
        { "the empty window below", 1.0, platform::Point { 200, 470 }, false },
        { "the margin left of the card", 1.0, platform::Point { 104, 100 }, false },
        { "the card's left edge", 1.0, platform::Point { 108, 100 }, true },
        { "the margin right of the card", 1.0, platform::Point { 533, 100 }, false },
        { "just inside the card's right edge", 1.0, platform::Point { 531.5, 100 }, true },
        { "the margin above the card", 1.0, platform::Point { 200, 54 }, false },
        { "the card's top edge", 1.0, platform::Point { 200, 58 }, true },
        { "2x: just above the card's end", 2.0, platform::Point { 200, 265.75 }, true },
        { "2x: the empty window below", 2.0, platform::Point { 200, 300 }, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        app.set_primary_monitor(monitor(0, 0, 1440, 900, c.factor));
        state->overlays->hover_answer = !c.over;
        EXPECT_EQ(hover_at("answer", c.pointer), c.over);
        EXPECT_EQ(click_through("answer"), !c.over);
    }
}

// Fractions are clamped to 0..1: a bottom of 900 in 432 becomes 1.0, and a negative bottom becomes
// 0. A right edge left of the left edge is raised to it, so 300 and 100 in a width of 400 give
// 0.75 and 0.75. A zero-sized, NaN or infinite viewport is refused: the reply is false and the
// earlier part stays.
TEST_F(Hover, CardBoundsOutsideTheWindowAreClampedAndNonsenseIsRefused)
{
    struct Case {
        char const* name;
        overlays::PageBox box;
        std::optional<std::array<double, 4>> part; // nullopt: refused, the last part stays
    };
    Case const cases[] = {
        { "a card taller than its window", { 0, 0, 440, 900, 440, 432 }, std::array { 0.0, 0.0, 1.0, 1.0 } },
        { "a card above its window", { 0, -50, 440, -5, 440, 432 }, std::array { 0.0, 0.0, 1.0, 0.0 } },
        { "right of left: an empty part", { 300, 0, 100, 324, 400, 432 }, std::array { 0.75, 0.0, 0.75, 0.75 } },
        { "three quarters", { 0, 0, 220, 324, 440, 432 }, std::array { 0.0, 0.0, 0.5, 0.75 } },
        { "no viewport", { 0, 0, 440, 100, 440, 0 }, std::nullopt },
        { "no viewport width", { 0, 0, 440, 100, 0, 432 }, std::nullopt },
        { "bottom not a number", { 0, 0, 440, std::nan(""), 440, 432 }, std::nullopt },
        { "viewport infinite", { 0, 0, 440, 100, 440, INFINITY }, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The part is read before the call so that a refused report can be shown to change
        // nothing.
        auto before = state->overlays->parts.get("answer");
        auto reply = overlays::cmd_answer_bounds(app, *state, c.box);
        EXPECT_EQ(bool(reply), c.part.has_value());
        auto now = state->overlays->parts.get("answer");
        if (c.part)
            EXPECT_EQ((std::array { now.left, now.top, now.right, now.bottom }), *c.part);
        else
            EXPECT_EQ(now, before);
    }
}

// The card is (108, 58) to (532, 358). A wisp clear of it, including one in the window's margin at
// y = 360, keeps its place. One that overlaps goes below it with an 8-point gap (358 + 8 = 366).
// If it would then pass the 900-point bottom (366 + 600 > 900), it goes left of the card instead:
// 108 - 60 - 8 = 40.
TEST_F(Hover, AWispOrNoticeIsPlacedOffTheCard)
{
    // The card's window sits at (100, 50), 440 x 432, on a 1440 x 900 screen; the page draws the card 8
    // points in from its sides and top, 300 points high: the card is (108, 58) to (532, 358).
    ASSERT_TRUE(overlays::cmd_answer_bounds(app, *state, overlays::PageBox { 8, 8, 432, 308, 440, 432, 14, "" }));
    app.drain();
    struct Case {
        char const* name;
        overlays::Rect wisp;
        std::pair<double, double> placed;
    };
    Case const cases[] = {
        { "beside the card: stays", { 540, 100, 200, 40 }, { 540, 100 } },
        { "in the card's margin: stays", { 100, 360, 200, 40 }, { 100, 360 } },
        { "over the card: below it", { 200, 100, 300, 40 }, { 200, 366 } },
        { "over the card and too tall for below: left of it", { 200, 100, 60, 600 }, { 40, 100 } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(overlays::clear_of_card(app, *state, c.wisp), c.placed);
    }
    (void)app.window("answer")->hide();
    EXPECT_EQ(overlays::clear_of_card(app, *state, overlays::Rect { 200, 100, 300, 40 }), (std::pair { 200.0, 100.0 })) << "a hidden card is no obstacle";
}

// The first report puts the card's bottom at 358 and the notice at 366, just clear of it. The
// second report grows the bottom to 50 + 358 = 408, and the report alone moves the shown notice to
// 408 + 8 = 416, keeping its x.
TEST_F(Hover, ACardThatGrowsUnderAShownNoticeMovesItOffAgain)
{
    // The card is drawn from (108, 58) to (532, 358); a notice sits just below it.
    ASSERT_TRUE(overlays::cmd_answer_bounds(app, *state, overlays::PageBox { 8, 8, 432, 308, 440, 432, 14, "" }));
    auto wisp = app.window("wisp");
    (void)wisp->set_size({ 300, 40 });
    (void)wisp->set_position({ 200, 366 });
    (void)wisp->show();
    app.drain();
    // A line more on the card: it now reaches y = 408, over the notice.
    ASSERT_TRUE(overlays::cmd_answer_bounds(app, *state, overlays::PageBox { 8, 8, 432, 358, 440, 432, 14, "" }));
    app.drain();
    auto pos = wisp->outer_position();
    ASSERT_TRUE(pos);
    EXPECT_EQ(pos->x, 200);
    EXPECT_EQ(pos->y, 416) << "below the grown card";
}

// The wisp is still hidden from setup, so a pointer inside its rectangle does not count, and
// nothing is journaled.
TEST_F(Hover, AHiddenOrMissingOverlayIsNeverHovered)
{
    EXPECT_FALSE(hover_at("wisp", platform::Point { 610, 710 })) << "hidden wisp";
    EXPECT_TRUE(journal_lines("wisp_hover").empty());

    // The flag starts true, so this shows that a closed card clears it rather than leaving it
    // stale.
    state->overlays->hover_answer = true;
    (void)app.window("answer")->close();
    EXPECT_FALSE(hover_at("answer", platform::Point { 200, 100 })) << "missing card";
    EXPECT_TRUE(journal_lines("pointer_hover").empty());

    // Only the card and the wisp have hover flags; for any other label hover_flag is null and a
    // refresh does nothing.
    EXPECT_EQ(state->overlays->hover_flag("diag"), nullptr);
    overlays::refresh_window(app, *state, "diag"); // no flag: nothing happens
}

// Three rounds of hovering and leaving journal only one first-hover record per overlay, each with
// the same single field.
TEST_F(Hover, TheFirstHoverOfEachOverlayIsJournaledOncePerProcess)
{
    (void)app.window("wisp")->show();
    for (int round = 0; round < 3; ++round) {
        EXPECT_TRUE(hover_at("wisp", platform::Point { 610, 710 }));
        EXPECT_FALSE(click_through("wisp"));
        EXPECT_FALSE(hover_at("wisp", platform::Point { 10, 10 }));
        EXPECT_TRUE(click_through("wisp"));
        EXPECT_TRUE(hover_at("answer", platform::Point { 110, 60 }));
        EXPECT_FALSE(hover_at("answer", platform::Point { 10, 10 }));
    }
    auto wisp = journal_lines("wisp_hover");
    ASSERT_EQ(wisp.size(), 1u);
    EXPECT_EQ(wisp[0].fields, json({ { "clickThrough", true } }));
    auto answer = journal_lines("pointer_hover");
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].fields, json({ { "clickThrough", true } }));
}

// After the first hover sets the flag, two more moves inside the card keep it true, and the fake
// records no native call at all.
TEST_F(Hover, OnlyAChangeOfTheFlagSwitchesThePassThrough)
{
    EXPECT_TRUE(hover_at("answer", platform::Point { 110, 60 }));
    fakes.native_window->clear_calls();
    EXPECT_TRUE(hover_at("answer", platform::Point { 120, 70 }));
    EXPECT_TRUE(hover_at("answer", platform::Point { 130, 80 }));
    EXPECT_TRUE(fakes.native_window->calls().empty());
}

// Interactive mode focuses the card and lets it take focus. It stays clickable with the pointer
// away and the flag false. Ending the mode restores click-through, drops focus acceptance and
// deactivates once.
TEST_F(Hover, InteractiveModeKeepsTheCardClickableUntilItEnds)
{
    EXPECT_TRUE(hover_at("answer", platform::Point { 110, 60 }));
    on_main([this] { overlays::set_interactive(app, *state, true); });
    EXPECT_TRUE(app.record("answer")->focused);
    EXPECT_TRUE(native("answer")->accepts_focus);
    EXPECT_FALSE(hover_at("answer", platform::Point { 10, 10 }));
    EXPECT_FALSE(click_through("answer")) << "interactive: clickable while the pointer is away";

    fakes.activation->clear_calls();
    on_main([this] { overlays::set_interactive(app, *state, false); });
    app.drain();
    EXPECT_TRUE(click_through("answer"));
    EXPECT_FALSE(native("answer")->accepts_focus);
    EXPECT_EQ(fakes.activation->calls(), std::vector<std::string>({ "deactivate" }));
}

// Removing the monitor clears both flags and makes both overlays click-through, and info reports
// no monitor.
TEST_F(Hover, RemovingTheMonitorClearsTheHoverFlags)
{
    (void)app.window("wisp")->show();
    EXPECT_TRUE(hover_at("answer", platform::Point { 110, 60 }));
    EXPECT_TRUE(hover_at("wisp", platform::Point { 610, 710 }));
    overlays::remove_pointer_monitor(app, *state);
    app.drain();
    EXPECT_FALSE(state->overlays->hover_answer);
    EXPECT_FALSE(state->overlays->hover_wisp);
    EXPECT_TRUE(click_through("answer"));
    EXPECT_TRUE(click_through("wisp"));
    EXPECT_EQ(fakes.pointer->monitors(), 0u);
    EXPECT_FALSE(overlays::info(app, *state)["monitor"].get<bool>());

    // With interactive mode on, a cleared card stays clickable.
    state->overlays->interactive = true;
    overlays::clear_hover(app, *state, "answer");
    app.drain();
    EXPECT_FALSE(click_through("answer"));
}

// A second install while one is active adds nothing. After a refused install none is active, and
// the next install tries again and succeeds.
TEST_F(Hover, TheMonitorIsInstalledOnceAndARefusalIsRetriedLater)
{
    overlays::install_pointer_monitor(app, *state);
    overlays::install_pointer_monitor(app, *state);
    EXPECT_EQ(fakes.pointer->monitors(), 1u);
    EXPECT_EQ(fakes.pointer->monitors_added(), 1u);

    overlays::remove_pointer_monitor(app, *state);
    fakes.pointer->refuse_next_monitor();
    overlays::install_pointer_monitor(app, *state);
    EXPECT_EQ(fakes.pointer->monitors(), 0u);
    EXPECT_FALSE(overlays::info(app, *state)["monitor"].get<bool>());
    overlays::install_pointer_monitor(app, *state);
    EXPECT_EQ(fakes.pointer->monitors(), 1u);
    EXPECT_TRUE(overlays::info(app, *state)["monitor"].get<bool>());
}

// Each fire on the main thread counts as one monitor event and refreshes the overlays, so the
// pointer at (110, 60) hovers the card.
TEST_F(Hover, MonitorEventsAreCountedAndRefreshBothOverlays)
{
    fakes.pointer->set_location(platform::Point { 110, 60 });
    on_main([this] { fakes.pointer->fire(); });
    on_main([this] { fakes.pointer->fire(); });
    app.drain();
    EXPECT_EQ(overlays::info(app, *state)["monitorEvents"], 2);
    EXPECT_TRUE(state->overlays->hover_answer);
    EXPECT_FALSE(click_through("answer"));
}

// With no monitor, only the tick can set the flag; monitorEvents staying 0 shows that the tick did
// it. The wait is a polling loop that gives up after five seconds.
TEST_F(Hover, ThePointerTickRefreshesWithoutTheMonitor)
{
    overlays::remove_pointer_monitor(app, *state);
    fakes.pointer->set_location(platform::Point { 110, 60 });
    overlays::start_pointer_tick(app, *state);
    overlays::start_pointer_tick(app, *state); // a second start is a no-op
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!state->overlays->hover_answer && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(state->overlays->hover_answer);
    EXPECT_EQ(overlays::info(app, *state)["monitorEvents"], 0);
}

// A quick tick, so that a test sees it fall asleep within its deadlines.
constexpr overlays::TickTiming k_quick_tick { std::chrono::milliseconds(10), std::chrono::milliseconds(300), std::chrono::milliseconds(20) };

// sleeps is whether the tick should fall asleep, rather than keep refreshing, for this pointer and
// monitor.
struct TickCase {
    char const* name;
    std::optional<platform::Point> pointer;
    bool monitor;
    bool sleeps;
};

// The tick sleeps only when a monitor can wake it and the pointer is far or absent. A pointer 30
// points right of the card's right edge (540), or 38 below its bottom (482), keeps it awake, so
// the tick watches a band around the card as well as the card itself.
TEST_F(Hover, ThePointerTickSleepsOnlyWhileItHasNothingToDecide)
{
    // The card sits at (100, 50), 440 x 432 points; the wisp is hidden.
    TickCase const cases[] = {
        { "still pointer far from the card", platform::Point { 1000, 800 }, true, true },
        { "no pointer to read", std::nullopt, true, true },
        { "pointer on the card", platform::Point { 110, 60 }, true, false },
        { "pointer just right of the card", platform::Point { 570, 300 }, true, false },
        { "pointer just below the card", platform::Point { 300, 520 }, true, false },
        { "pointer far, and no monitor to report its movement", platform::Point { 1000, 800 }, false, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh tick, so the overlays object is replaced and rebuilt, and the
        // card is put back at (100, 50).
        start_over();
        setup_overlays();
        (void)app.window("answer")->set_position({ 100, 50 });
        if (!c.monitor)
            overlays::remove_pointer_monitor(app, *state);
        fakes.pointer->set_location(c.pointer);
        // The timing is set before the start, so the tick runs with the short periods from its
        // first pass.
        state->overlays->set_tick_timing(k_quick_tick);
        overlays::start_pointer_tick(app, *state);
        if (c.sleeps) {
            EXPECT_TRUE(test_support::eventually([&] { return state->overlays->tick_asleep(); }));
        } else {
            // Many times the time it looks after a wake: a tick that fell asleep would stop counting.
            auto const enough = state->overlays->tick_refreshes() + 100;
            EXPECT_TRUE(test_support::eventually([&] { return state->overlays->tick_refreshes() >= enough; }));
        }
    }
}

// The tick must wake for a monitor event and then see where the pointer now is. It must also wake
// when the card is moved or shown under a pointer that does not move.
TEST_F(Hover, ASleepingTickWakesForAMovementAndAWindowThatComesUnderTheStillPointer)
{
    fakes.pointer->set_location(platform::Point { 1000, 800 });
    state->overlays->set_tick_timing(k_quick_tick);
    overlays::start_pointer_tick(app, *state);
    ASSERT_TRUE(test_support::eventually([&] { return state->overlays->tick_asleep(); }));

    // A movement wakes it; a warp right after it (no movement of its own) is then seen by the tick.
    on_main([this] { fakes.pointer->fire(); });
    fakes.pointer->set_location(platform::Point { 110, 60 });
    EXPECT_TRUE(test_support::eventually([&] { return state->overlays->hover_answer.load(); }));
    fakes.pointer->set_location(platform::Point { 1000, 800 });
    EXPECT_TRUE(test_support::eventually([&] { return !state->overlays->hover_answer && state->overlays->tick_asleep(); }));

    // The card moved under the still pointer: hovered, and (once the main thread has switched it)
    // taking clicks.
    on_main([this] { overlays::move_answer(app, *state, 700, 600); });
    EXPECT_TRUE(test_support::eventually([&] { return state->overlays->hover_answer && !click_through("answer"); }));

    // The card hidden (nothing left to decide), then shown again under the still pointer.
    on_main([this] { overlays::hide_answer(app, *state); });
    ASSERT_TRUE(test_support::eventually([&] { return state->overlays->tick_asleep(); }));
    on_main([this] { overlays::show_answer(app, *state); });
    EXPECT_TRUE(test_support::eventually([&] { return state->overlays->hover_answer.load(); }));
    // Only the single fire above counted; the moves, hide and show woke the tick without monitor
    // events.
    EXPECT_EQ(overlays::info(app, *state)["monitorEvents"], 1);
}

// An asleep tick still notices a pointer warped onto the card and away again, with no monitor
// event counted. That proves it did not depend on the monitor.
TEST_F(Hover, AWatchingTickSeesThePointerMovedWithoutAMotionEvent)
{
    // The card is shown and the pointer far from it: the tick stops looking every period.
    fakes.pointer->set_location(platform::Point { 1000, 800 });
    state->overlays->set_tick_timing(k_quick_tick);
    overlays::start_pointer_tick(app, *state);
    ASSERT_TRUE(test_support::eventually([&] { return state->overlays->tick_asleep(); }));

    // Another program puts the pointer on the card (a warp), or the monitor no longer hears movement:
    // nothing wakes the tick, yet the card takes the pointer.
    fakes.pointer->set_location(platform::Point { 110, 60 });
    EXPECT_TRUE(test_support::eventually([&] { return state->overlays->hover_answer && !click_through("answer"); }));
    // And lets it go again the same way.
    fakes.pointer->set_location(platform::Point { 1000, 800 });
    EXPECT_TRUE(test_support::eventually([&] { return !state->overlays->hover_answer && click_through("answer"); }));
    EXPECT_EQ(overlays::info(app, *state)["monitorEvents"], 0);
}

// stop() joins the tick thread, and a later start on the same object does nothing. Replacing
// state->overlays drops the old object, and its tick thread and pointer monitor end with it.
TEST_F(Hover, ThePointerTickAndTheMonitorEndWithTheObjectThatOwnsThem)
{
    overlays::start_pointer_tick(app, *state);
    EXPECT_TRUE(state->overlays->tick_running());
    ASSERT_TRUE(test_support::eventually([] { return test_support::thread_named("pointer-tick"); }, std::chrono::seconds(20)));
    state->overlays->stop();
    EXPECT_FALSE(state->overlays->tick_running());
    // Joined; the system lets go of a joined thread's entry a moment after.
    EXPECT_TRUE(test_support::eventually([] { return !test_support::thread_named("pointer-tick"); }, std::chrono::seconds(20))) << "stop() ends the thread";
    overlays::start_pointer_tick(app, *state);
    EXPECT_FALSE(state->overlays->tick_running()) << "a stopped tick stays stopped";

    // A new owner: the old one's tick thread and pointer monitor go with it.
    state->overlays = std::make_shared<overlays::Overlays>();
    overlays::install_pointer_monitor(app, *state);
    overlays::start_pointer_tick(app, *state);
    ASSERT_TRUE(test_support::eventually([] { return test_support::thread_named("pointer-tick"); }, std::chrono::seconds(20)));
    EXPECT_EQ(fakes.pointer->monitors(), 1u);
    state->overlays = std::make_shared<overlays::Overlays>();
    EXPECT_TRUE(test_support::eventually([] { return !test_support::thread_named("pointer-tick"); }, std::chrono::seconds(20)));
    EXPECT_EQ(fakes.pointer->monitors(), 0u);
}

// clicks is whether accepts_clicks should answer true for this label, hover flag and interactive
// mode.
struct ClickCase {
    char const* label;
    bool hover;
    bool interactive;
    bool clicks;
};

// The wisp takes clicks only while hovered, and interactive mode does not change that. The card
// takes them while hovered or in interactive mode. Any other label never takes them.
TEST(ClickRule, WhoAcceptsClicks)
{
    ClickCase const cases[] = {
        { "wisp", false, false, false },
        { "wisp", true, false, true },
        { "wisp", false, true, false },
        { "answer", false, false, false },
        { "answer", true, false, true },
        { "answer", false, true, true },
        { "diag", true, true, false },
        { "share-ctl", true, true, false },
    };
    // accepts_clicks reads only the object's own flags, so an Overlays built here with no shell is
    // enough, and one object serves every row.
    overlays::Overlays card;
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.label) + " hover=" + std::to_string(c.hover) + " interactive=" + std::to_string(c.interactive));
        card.hover_answer = c.hover;
        card.hover_wisp = c.hover;
        card.interactive = c.interactive;
        EXPECT_EQ(card.accepts_clicks(c.label), c.clicks);
    }
}

}
