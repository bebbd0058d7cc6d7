#include "overlays_fixture.hpp"

using namespace overlays_test;

namespace {

using Placement = OverlaysFixture;

struct DefaultCase {
    char const* name;
    std::optional<shell::Monitor> monitor;
    double scale;
    double x, y;
};

TEST_F(Placement, DefaultPositionSitsEighteenPointsFromTheTopRightOfThePrimaryDisplaysWorkArea)
{
    DefaultCase const cases[] = {
        { "1440-point display", monitor(0, 0, 1440, 900), 1.0, 982, 18 },
        { "retina pixels count as points", monitor(0, 0, 2880, 1800, 2.0), 1.0, 982, 18 },
        { "scaled card", monitor(0, 0, 1440, 900), 1.5, 1440 - 660 - 18, 18 },
        { "narrower than the card", monitor(0, 0, 400, 300), 1.0, 0, 18 },
        { "exactly card plus margin", monitor(0, 0, 458, 300), 1.0, 0, 18 },
        { "no monitor", std::nullopt, 1.0, 18, 18 },
        // A laptop to the right of an external screen, or below it.
        { "primary right of another", monitor(1920, 0, 1440, 900), 1.0, 1920 + 982, 18 },
        { "primary below another", monitor(0, 1080, 1440, 900), 1.0, 982, 1080 + 18 },
        { "primary left of the origin", monitor(-1440, 0, 1440, 900), 1.0, -1440 + 982, 18 },
        { "2x primary right of another", monitor(3840, 0, 2880, 1800, 2.0), 1.0, 1920 + 982, 18 },
        { "2x primary below another, scaled card", monitor(0, 2160, 2880, 1800, 2.0), 1.5, 1440 - 660 - 18, 1080 + 18 },
        { "narrow primary away from the origin", monitor(1920, 0, 400, 300), 1.0, 1920, 18 },
        { "a top panel", with_work_area(monitor(0, 0, 1440, 900), 0, 30, 1440, 870), 1.0, 982, 48 },
        { "a dock on the right of a 2x primary", with_work_area(monitor(3840, 0, 2880, 1800, 2.0), 3840, 60, 2720, 1740), 1.0,
            1920 + 1360 - 440 - 18, 30 + 18 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        app.set_primary_monitor(c.monitor);
        set_scale(c.scale);
        auto [x, y] = overlays::default_answer_pos(app, *state);
        EXPECT_DOUBLE_EQ(x, c.x);
        EXPECT_DOUBLE_EQ(y, c.y);
    }
}

// Every path that starts from the default place (the first start, a scale change before any move, a
// remembered y that was lost) puts the card on the primary monitor, wherever that lies.
TEST_F(Placement, EveryPathFromTheDefaultPlaceStaysOnThePrimaryMonitor)
{
    struct Case {
        char const* name;
        shell::Monitor monitor;
        double x, y; // the default place
    };
    Case const cases[] = {
        { "primary right of another", monitor(1920, 0, 1440, 900), 1920 + 982, 18 },
        { "primary below another", monitor(0, 1080, 1440, 900), 982, 1098 },
        { "2x primary right of another", monitor(3840, 0, 2880, 1800, 2.0), 1920 + 982, 18 },
        { "2x primary below a panel", with_work_area(monitor(0, 2160, 2880, 1800, 2.0), 0, 2220, 2880, 1740), 982, 1110 + 18 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        start_over();
        app.set_primary_monitor(c.monitor);
        setup_overlays();
        EXPECT_DOUBLE_EQ(position("answer").x, c.x) << "first start";
        EXPECT_DOUBLE_EQ(position("answer").y, c.y) << "first start";

        overlays::apply_scale(app, *state, 1.2);
        EXPECT_DOUBLE_EQ(position("answer").x, c.x + 440 - 528) << "scaled from the default place";
        EXPECT_DOUBLE_EQ(position("answer").y, c.y) << "scaled from the default place";

        state->overlays->answer_pos.set(c.x, std::nan(""));
        overlays::apply_scale(app, *state, 1.2);
        EXPECT_DOUBLE_EQ(position("answer").y, c.y) << "a lost y";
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

// The diagnostics window's outer rectangle: its frame's room around 640 x 780 (at least 480 x 520).
constexpr double k_frame_width = 2 * overlays::k_frame_side;
constexpr double k_frame_height = overlays::k_frame_top + overlays::k_frame_side;

TEST_F(Placement, TheDiagnosticsWindowOpensInsideTheWorkAreaAndOffTheCard)
{
    using overlays::Rect;
    struct Case {
        char const* name;
        Rect work;
        std::optional<Rect> card;
        double width, height; // outer
        bool clear;
    };
    double const w = 640 + k_frame_width, h = 780 + k_frame_height;
    double const least_h = 520 + k_frame_height;
    Case const cases[] = {
        { "1920 x 1080 with the card at its place", { 0, 0, 1920, 1080 }, Rect { 1462, 18, 440, 432 }, w, h, true },
        { "1280 x 800: shorter", { 0, 0, 1280, 800 }, Rect { 822, 18, 440, 432 }, w, 800, true },
        { "primary right of another", { 1920, 0, 1440, 900 }, Rect { 2902, 18, 440, 432 }, w, h, true },
        { "a 2x primary below another, in points", { 0, 1080, 1440, 900 }, Rect { 982, 1098, 528, 518.4 }, w, h, true },
        { "a short work area: down to the minimum height", { 0, 100, 1920, least_h }, Rect { 1462, 118, 440, 432 }, w, least_h, true },
        { "a narrow work area: narrower beside the card", { 0, 0, 1024, 768 }, Rect { 566, 18, 440, 432 }, 566 - 8, 768, true },
        { "the card moved to the left: right of it", { 0, 0, 1440, 900 }, Rect { 0, 18, 440, 432 }, w, h, true },
        { "no card", { 0, 0, 1280, 800 }, std::nullopt, w, 800, true },
        { "the card on another monitor", { 0, 0, 1920, 1080 }, Rect { 2902, 18, 440, 432 }, w, h, true },
        { "too small to hold both: over the card", { 0, 0, 800, 600 }, Rect { 342, 18, 440, 432 }, w, 600, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Rect r = overlays::diag_place(c.work, c.card);
        EXPECT_DOUBLE_EQ(r.width, c.width);
        EXPECT_DOUBLE_EQ(r.height, c.height);
        EXPECT_TRUE(c.work.contains(r)) << r.x << "," << r.y << " " << r.width << "x" << r.height;
        if (c.card && c.clear) {
            EXPECT_FALSE(r.intersects(*c.card)) << r.x << "," << r.y << " " << r.width << "x" << r.height;
        }
    }
}

TEST_F(Placement, ShowingTheDiagnosticsWindowPlacesItOffTheCardOnItsMonitor)
{
    // A 1280 x 800 primary with a top panel, right of another monitor: the card is at its place there.
    app.set_primary_monitor(with_work_area(monitor(1920, 0, 1280, 800), 1920, 24, 1280, 776));
    setup_overlays();
    ASSERT_TRUE(overlays::show_diag(app));
    auto config = overlays::diag_window_config(); // unplaced: the sizes of the table
    EXPECT_EQ(config.size.width, 640);
    EXPECT_EQ(config.size.height, 780);
    EXPECT_FALSE(config.position);

    auto diag = app.record("diag").value();
    overlays::Rect outer { diag.position.x, diag.position.y, diag.size.width + k_frame_width, diag.size.height + k_frame_height };
    overlays::Rect card { position("answer").x, position("answer").y, size("answer").width, size("answer").height };
    EXPECT_TRUE((overlays::Rect { 1920, 24, 1280, 776 }).contains(outer)) << outer.x << "," << outer.y << " " << outer.width << "x" << outer.height;
    EXPECT_FALSE(outer.intersects(card));
    EXPECT_EQ(diag.size.width, 640);
    EXPECT_EQ(diag.size.height, 776 - k_frame_height);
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
