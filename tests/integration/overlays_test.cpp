#include "../unit/overlays_fixture.hpp"
#include "../unit/core_test_support.hpp"

#include "app/commands.hpp"
#include "core/diag.hpp"

#include <gmock/gmock.h>

#include <thread>

using namespace overlays_test;
using namespace std::chrono_literals;

namespace {

class Overlays : public OverlaysFixture {
protected:
    void SetUp() override
    {
        OverlaysFixture::SetUp();
        app.set_invoke_handler([this](shell::Invoke const& call) { return commands::dispatch(app, state, call); });
        app.set_primary_monitor(monitor(0, 0, 1440, 900));
    }
};

TEST_F(Overlays, ToggleTwiceReturnsTheCardToItsPlaceAndMovesTheMonitorWithIt)
{
    setup_overlays();
    overlays::apply_scale(app, *state, 1.0);
    overlays::move_answer(app, *state, -100, 40);
    app.drain();
    auto place = position("answer");
    EXPECT_EQ(place.x, 882);
    EXPECT_EQ(place.y, 58);

    EXPECT_EQ(app.invoke_wait("answer", "toggle_answer").value(), nullptr);
    EXPECT_FALSE(visible("answer"));
    EXPECT_EQ(fakes.pointer->monitors(), 0u);

    (void)app.window("answer")->set_position({ 0, 0 }); // wherever the hidden window drifted
    EXPECT_EQ(app.invoke_wait("answer", "toggle_answer").value(), nullptr);
    app.drain();
    EXPECT_TRUE(visible("answer"));
    EXPECT_EQ(position("answer").x, place.x);
    EXPECT_EQ(position("answer").y, place.y);
    EXPECT_EQ(fakes.pointer->monitors(), 1u);
    EXPECT_FALSE(app.record("answer")->focused) << "shown without the focus";
}

TEST_F(Overlays, AStepStartsWhereTheLastStepPutTheCardWhileTheWindowSystemLags)
{
    setup_overlays();
    overlays::apply_scale(app, *state, 1.0);
    app.drain();
    auto start = position("answer");
    overlays::move_answer(app, *state, -24, 0);
    // The window system has not carried out that move yet and still reports the card where it was.
    (void)app.window("answer")->set_position(start);
    overlays::move_answer(app, *state, -24, 0);
    app.drain();
    EXPECT_EQ(position("answer").x, start.x - 48) << "no step lost";
}

TEST_F(Overlays, TheWispSharesTheCardsPageProcessAndLoadsOnceTheCardListens)
{
    setup_overlays();
    auto wisp = app.record("wisp").value();
    EXPECT_EQ(wisp.config.share_process_with, std::optional<std::string>("answer"));
    EXPECT_FALSE(wisp.page_loaded) << "the card's page comes first";
    EXPECT_TRUE(app.record("answer")->page_loaded);

    ASSERT_TRUE(app.subscribe("answer", "status"));
    app.drain();
    EXPECT_TRUE(app.record("wisp")->page_loaded);

    // A wisp rebuilt while the card listens loads at once.
    (void)app.window("wisp")->close();
    ASSERT_TRUE(overlays::recreate(app, *state, "wisp"));
    app.drain();
    EXPECT_TRUE(app.record("wisp")->page_loaded);
}

TEST_F(Overlays, TheCardReportsWhereItIsThroughItsCommand)
{
    setup_overlays();
    nlohmann::json box { { "left", 8 }, { "top", 8 }, { "right", 432 }, { "bottom", 108 }, { "width", 440 }, { "viewport", 432 },
        { "radius", 14 }, { "background", "rgb(11, 13, 17)" } };
    EXPECT_EQ(app.invoke_wait("answer", "answer_bounds", box).value(), nullptr);
    app.drain();
    platform::VisiblePart const expected { 8 / 440.0, 8 / 432.0, 432 / 440.0, 0.25, 14 / 440.0, "rgb(11, 13, 17)" };
    EXPECT_EQ(state->overlays->parts.get("answer"), expected);
    EXPECT_EQ(native("answer")->visible_part, expected);
    box["viewport"] = 0;
    auto refused = app.invoke_wait("answer", "answer_bounds", box);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message, testing::HasSubstr("positive width and height"));
    EXPECT_EQ(state->overlays->parts.get("answer"), expected);
}

TEST_F(Overlays, ShowingAVisibleCardChangesNothing)
{
    setup_overlays();
    (void)app.window("answer")->set_position({ 300, 300 });
    fakes.native_window->clear_calls();
    overlays::show_answer(app, *state);
    app.drain();
    EXPECT_EQ(position("answer").x, 300);
    EXPECT_TRUE(fakes.native_window->calls().empty());
}

TEST_F(Overlays, ALostCardIsRebuiltAtItsRememberedPlaceWithItsSettings)
{
    setup_overlays();
    state->overlays->answer_pos.set(400, 60);
    (void)app.window("answer")->close();
    overlays::show_answer(app, *state);
    app.drain();
    ASSERT_TRUE(app.record("answer"));
    EXPECT_TRUE(visible("answer"));
    EXPECT_EQ(position("answer").x, 400);
    EXPECT_EQ(position("answer").y, 60);
    auto state = native("answer");
    EXPECT_EQ(state->level, 1000);
    EXPECT_EQ(state->sharing_type, 0);
    EXPECT_TRUE(state->ignores_mouse_events);
    EXPECT_EQ(state->order_front_count, 1u);
    EXPECT_EQ(fakes.pointer->monitors(), 1u);

    auto const config = app.record("answer")->config;
    EXPECT_EQ(config.page, "index.html");
    EXPECT_EQ(config.title, "Orvenna");
    EXPECT_FALSE(config.decorations);
    EXPECT_TRUE(config.always_on_top);
    EXPECT_TRUE(config.focusable);
    EXPECT_FALSE(app.record("wisp")->config.focusable);
}

TEST_F(Overlays, RecreateBuildsTheLabelItKnowsAndReportsABuildError)
{
    EXPECT_TRUE(overlays::recreate(app, *state, "wisp"));
    app.drain();
    EXPECT_FALSE(visible("wisp"));
    EXPECT_EQ(native("wisp")->level, 1000);

    EXPECT_TRUE(overlays::recreate(app, *state, "share-ctl"));
    EXPECT_FALSE(app.record("share-ctl"));

    app.fail_next_build("answer", "no display");
    auto r = overlays::recreate(app, *state, "answer");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "no display");
    EXPECT_EQ(fakes.pointer->monitors(), 0u) << "nothing after a failed build";
}

TEST_F(Overlays, TheDiagnosticsWindowIsBuiltOnceAsAnOrdinaryWindow)
{
    EXPECT_EQ(app.invoke_wait("answer", "diag_open").value(), nullptr);
    auto first = app.record("diag");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->config.title, "Lumenfold diagnostics");
    EXPECT_TRUE(first->config.decorations);
    EXPECT_FALSE(first->config.always_on_top);
    EXPECT_TRUE(first->focused);
    EXPECT_EQ(fakes.activation->activation_policy(), platform::ActivationPolicy::Regular);
    EXPECT_TRUE(fakes.activation->app_menu_removed());

    (void)app.window("diag")->hide();
    fakes.activation->clear_calls();
    EXPECT_EQ(app.invoke_wait("diag", "diag_open").value(), nullptr);
    EXPECT_TRUE(visible("diag"));
    EXPECT_TRUE(app.record("diag")->focused);
    EXPECT_EQ(app.windows().size(), 1u);
    EXPECT_EQ(fakes.activation->calls(), std::vector<std::string>({ "remember" }));
    EXPECT_TRUE(fakes.native_window->calls().empty()) << "no overlay settings on an ordinary window";

    (void)app.window("diag")->close();
    app.fail_next_build("diag", "web view failed");
    auto refused = app.invoke_wait("answer", "diag_open");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "web view failed");
}

TEST_F(Overlays, SetAnswerInteractiveAnnouncesOnlyTheEnd)
{
    setup_overlays();
    auto refused = app.invoke_wait("answer", "set_answer_interactive", json::object());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("missing required key active"), std::string::npos);
    EXPECT_FALSE(state->overlays->interactive);
    EXPECT_FALSE(app.record("answer")->focused);

    EXPECT_EQ(app.invoke_wait("answer", "set_answer_interactive", { { "active", true } }).value(), nullptr);
    EXPECT_TRUE(state->overlays->interactive);
    EXPECT_TRUE(app.record("answer")->focused);
    EXPECT_TRUE(app.events_named("manual").empty());

    EXPECT_EQ(app.invoke_wait("answer", "set_answer_interactive", { { "active", false } }).value(), nullptr);
    EXPECT_FALSE(state->overlays->interactive);
    auto manual = app.events_named("manual");
    ASSERT_EQ(manual.size(), 1u);
    EXPECT_FALSE(manual[0].target) << "to every window";
    EXPECT_EQ(manual[0].payload, json({ { "active", false } }));
}

TEST_F(Overlays, InteractiveModeRebuildsAMissingCard)
{
    EXPECT_EQ(app.invoke_wait("answer", "set_answer_interactive", { { "active", true } }).value(), nullptr);
    app.drain();
    ASSERT_TRUE(app.record("answer"));
    EXPECT_TRUE(visible("answer"));
    EXPECT_TRUE(state->overlays->interactive);
    EXPECT_FALSE(native("answer")->ignores_mouse_events);
}

TEST_F(Overlays, OverlayInfoCommandRepliesTheRecord)
{
    setup_overlays();
    auto reply = app.invoke_wait("answer", "overlay_info").value();
    EXPECT_EQ(reply, overlays::info(app, *state));
    EXPECT_EQ(reply["answer"]["x"], 982);
    EXPECT_TRUE(reply["monitor"].get<bool>());
}

TEST_F(Overlays, GivingTheFocusBackFromAnotherThreadGoesThroughTheMainThread)
{
    std::thread([this] { overlays::deactivate_app(app); }).join();
    app.drain();
    EXPECT_EQ(fakes.activation->calls(), std::vector<std::string>({ "deactivate" }));
}

}
