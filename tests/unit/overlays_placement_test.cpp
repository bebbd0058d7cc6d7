#include "overlays_fixture.hpp"

using namespace overlays_test;

namespace {

using Placement = OverlaysFixture;

struct DefaultCase {
    char const* name;
    std::optional<shell::Monitor> monitor;
    double scale;
    double x;
};

TEST_F(Placement, DefaultPositionSitsEighteenPointsFromTheTopRightOfThePrimaryDisplay)
{
    DefaultCase const cases[] = {
        { "1440-point display", monitor(0, 0, 1440, 900), 1.0, 982 },
        { "retina pixels count as points", monitor(0, 0, 2880, 1800, 2.0), 1.0, 982 },
        { "scaled card", monitor(0, 0, 1440, 900), 1.5, 1440 - 660 - 18 },
        { "narrower than the card", monitor(0, 0, 400, 300), 1.0, 0 },
        { "exactly card plus margin", monitor(0, 0, 458, 300), 1.0, 0 },
        { "no monitor", std::nullopt, 1.0, 18 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        app.set_primary_monitor(c.monitor);
        set_scale(c.scale);
        EXPECT_DOUBLE_EQ(overlays::default_answer_pos(app, *state), c.x);
    }
}

TEST_F(Placement, FirstStartPlacesTheCardAtItsDefaultPlaceAndSize)
{
    app.set_primary_monitor(monitor(0, 0, 1440, 900));
    setup_overlays();
    EXPECT_EQ(size("answer").width, 440);
    EXPECT_EQ(size("answer").height, 432);
    EXPECT_EQ(position("answer").x, 982);
    EXPECT_EQ(position("answer").y, 18);
    EXPECT_TRUE(visible("answer"));
    EXPECT_FALSE(visible("wisp"));
    EXPECT_FALSE(state->overlays->answer_pos.get()) << "placing alone remembers nothing";
}

struct ScaleCase {
    char const* name;
    std::optional<std::pair<double, double>> remembered;
    double scale;
    // expected
    double width, height, x, y;
};

TEST_F(Placement, ScalingKeepsTheRightEdgeAndRemembersThePosition)
{
    ScaleCase const cases[] = {
        { "grow from a remembered place", std::pair { 100.0, 40.0 }, 1.2, 528, 518.4, 12, 40 },
        { "grow from the default place", std::nullopt, 1.2, 528, 518.4, 982 + 440 - 528, 18 },
        { "same scale changes nothing", std::pair { 300.0, 50.0 }, 1.0, 440, 432, 300, 50 },
        // The window's minimum width holds, while the place is computed for the asked width.
        { "shrink below the minimum width", std::pair { 300.0, 50.0 }, 0.7, 440, 302.4, 300 + 440 - 308, 50 },
        { "a lost y falls back to the top margin", std::pair { 300.0, std::nan("") }, 1.0, 440, 432, 300, 18 },
    };
    app.set_primary_monitor(monitor(0, 0, 1440, 900));
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        start_over();
        setup_overlays();
        if (c.remembered)
            state->overlays->answer_pos.set(c.remembered->first, c.remembered->second);
        overlays::apply_scale(app, *state, c.scale);
        EXPECT_DOUBLE_EQ(size("answer").width, c.width);
        EXPECT_DOUBLE_EQ(size("answer").height, c.height);
        EXPECT_DOUBLE_EQ(position("answer").x, c.x);
        EXPECT_DOUBLE_EQ(position("answer").y, c.y);
        auto pos = state->overlays->answer_pos.get();
        ASSERT_TRUE(pos);
        EXPECT_DOUBLE_EQ(pos->first, c.x);
        EXPECT_DOUBLE_EQ(pos->second, c.y);
    }
}

TEST_F(Placement, ScalingWithoutAnAnswerWindowRemembersNothing)
{
    overlays::apply_scale(app, *state, 1.3);
    EXPECT_FALSE(state->overlays->answer_pos.get());
}

TEST_F(Placement, ARememberedPositionOutlivesAChangeOfTheDisplayWidth)
{
    app.set_primary_monitor(monitor(0, 0, 1440, 900));
    setup_overlays();
    overlays::apply_scale(app, *state, 1.0); // as the setup hook does
    app.set_primary_monitor(monitor(0, 0, 1920, 1080));
    overlays::position_answer(app, *state, app.window("answer"));
    EXPECT_EQ(position("answer").x, 982);
    EXPECT_EQ(position("answer").y, 18);
}

struct MoveCase {
    char const* name;
    std::optional<shell::Monitor> monitor;
    std::pair<double, double> start;
    double dx, dy;
    double x, y;
};

TEST_F(Placement, MovingStaysWithinTheMonitor)
{
    MoveCase const cases[] = {
        { "a plain step", monitor(0, 0, 1440, 900), { 500, 100 }, -10, 10, 490, 110 },
        { "right edge stops on the monitor's edge", monitor(0, 0, 1440, 900), { 990, 100 }, 20, 0, 1000, 100 },
        { "left and top stop at the origin", monitor(0, 0, 1440, 900), { 5, 5 }, -20, -20, 0, 0 },
        { "bottom keeps the top 120 points above the edge", monitor(0, 0, 1440, 900), { 500, 770 }, 0, 20, 500, 780 },
        { "a monitor narrower than the card pins it left", monitor(0, 0, 300, 900), { 0, 100 }, 20, 0, 0, 100 },
        { "monitor away from the origin", monitor(200, 100, 1000, 800), { 300, 150 }, -200, -200, 200, 100 },
        { "pixels of a 2x monitor are halved", monitor(0, 0, 2880, 1800, 2.0), { 990, 100 }, 20, 0, 1000, 100 },
        { "no monitor means no clamping", std::nullopt, { 10, 10 }, -30, 2000, -20, 2010 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        start_over();
        app.set_primary_monitor(c.monitor);
        setup_overlays();
        (void)app.window("answer")->set_position({ c.start.first, c.start.second });
        overlays::move_answer(app, *state, c.dx, c.dy);
        app.drain();
        EXPECT_DOUBLE_EQ(position("answer").x, c.x);
        EXPECT_DOUBLE_EQ(position("answer").y, c.y);
        auto pos = state->overlays->answer_pos.get();
        ASSERT_TRUE(pos);
        EXPECT_DOUBLE_EQ(pos->first, c.x);
        EXPECT_DOUBLE_EQ(pos->second, c.y);
        EXPECT_TRUE(visible("answer"));
    }
}

TEST_F(Placement, WidthIsReadFromTheWindowElseFromTheScale)
{
    set_scale(1.5);
    EXPECT_DOUBLE_EQ(overlays::answer_size(app, *state), 660) << "no window";
    app.set_primary_monitor(monitor(0, 0, 2880, 1800, 2.0));
    setup_overlays();
    EXPECT_DOUBLE_EQ(overlays::answer_size(app, *state), 660) << "the window's pixels over its factor";
    (void)app.window("answer")->set_size({ 500, 300 });
    EXPECT_DOUBLE_EQ(overlays::answer_size(app, *state), 500);
}

TEST_F(Placement, InfoReportsEachWindowAndItsNativeSettings)
{
    app.set_primary_monitor(monitor(0, 0, 2880, 1800, 2.0));
    setup_overlays();
    // 201 x 41 pixels at factor 2: both halves round away from zero.
    (void)app.window("answer")->set_position({ 100.5, 20.5 });
    app.drain();
    auto i = overlays::info(app, *state);
    EXPECT_EQ(i["answer"], json({ { "clickThrough", true }, { "hovered", false }, { "level", 1000 }, { "sharingType", 0 },
                               { "visible", true }, { "x", 101 }, { "y", 21 } }));
    EXPECT_EQ(i["wisp"]["visible"], false);
    EXPECT_EQ(i["wisp"]["level"], 1000);
    EXPECT_EQ(i["monitor"], true);
    EXPECT_EQ(i["monitorEvents"], 0);

    // No wisp: no key. No native window: the fall-back values.
    (void)app.window("wisp")->close();
    fakes.native_window->set_unavailable("answer", true);
    i = overlays::info(app, *state);
    EXPECT_FALSE(i.contains("wisp"));
    EXPECT_EQ(i["answer"]["level"], -1);
    EXPECT_EQ(i["answer"]["sharingType"], -1);
    EXPECT_EQ(i["answer"]["clickThrough"], false);
}

TEST_F(Placement, ApplySendsTheOverlaySettingsInOrder)
{
    setup_overlays();
    fakes.native_window->clear_calls();
    on_main([this] { overlays::apply(app, *state, app.window("wisp")); });
    std::vector<std::string> const expected = {
        "wisp.sharing_type=0",
        "wisp.level=1000",
        "wisp.collection_behavior=273",
        "wisp.has_shadow=0",
        "wisp.hides_on_deactivate=0",
        "wisp.ignores_mouse_events=1",
        "wisp.opaque=0",
        "wisp.accepts_focus=0",
    };
    EXPECT_EQ(fakes.native_window->calls(), expected);
    EXPECT_TRUE(app.record("wisp")->content_protected);
}

}
