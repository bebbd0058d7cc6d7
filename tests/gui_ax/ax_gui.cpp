// The caret lookup against a real accessible desktop: a GTK editor under X with typed text, reached
// through AT-SPI on a private session bus. get_caret goes through the command dispatcher of a running
// (headless) application whose accessibility service is the AT-SPI one; the caret rectangle must lie
// where the editor draws its caret, and the profile, language and text before the caret must match.
#include "desktop.hpp"
#include "harness.hpp"

#include "../integration/core_app_fixture.hpp"

#include "ax/worker.hpp"
#include "platform/x11_services.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace core_test;

constexpr char k_typed[] = "def add(a, b):\n    return a";
// The editor calls itself "jetbrains-pycharm", which its WM_CLASS carries: the JetBrains profile.
constexpr char k_editor_name[] = "jetbrains-pycharm";
// AT-SPI reports whole pixels; the editor's own cursor rectangle may differ by its line spacing.
constexpr double k_tolerance = 3;

class AxDesktop : public CoreApp {
protected:
    static void SetUpTestSuite()
    {
        e2e::start_deadline(std::chrono::seconds(240), "the accessibility check");
        desktop = new ax_desktop::Desktop(CARET_EDITOR_EXE, k_editor_name);
    }
    static void TearDownTestSuite()
    {
        delete desktop;
        desktop = nullptr;
    }

    void SetUp() override
    {
        CoreApp::SetUp();
        auto services = fakes.services();
        services.accessibility = platform::make_atspi_accessibility();
        platform::install(services);
        start_plain();
    }

    static inline ax_desktop::Desktop* desktop = nullptr;
};

TEST_F(AxDesktop, GetCaretFindsTheCaretOfTheFocusedEditor)
{
    EXPECT_EQ(*app.invoke_wait("answer", "ax_trusted", json::object(), 10s), true);

    ASSERT_TRUE(desktop->type(k_typed));
    auto drawn = desktop->wait_report([](json const& r) { return r.value("text", "") == k_typed; }, 30s);
    ASSERT_TRUE(drawn) << "the editor never showed the typed text: "
                       << desktop->wait_report([](json const&) { return true; }, 1s).value_or(json()).dump();

    // The first lookup in a newly targeted application may miss its caller's 350 ms (it pauses to let
    // the application prepare); the next one for the same application does not.
    json caret;
    ASSERT_TRUE(e2e::eventually(
        [&] {
            auto reply = app.invoke_wait("answer", "get_caret", json::object(), 10s);
            if (!reply)
                return false;
            caret = *reply;
            return caret["ok"] == true;
        },
        10s))
        << caret.dump();

    EXPECT_NEAR(caret["x"].get<double>(), (*drawn)["x"].get<double>(), k_tolerance) << caret.dump() << " drawn " << drawn->dump();
    EXPECT_NEAR(caret["y"].get<double>(), (*drawn)["y"].get<double>(), k_tolerance) << caret.dump() << " drawn " << drawn->dump();
    EXPECT_NEAR(caret["height"].get<double>(), (*drawn)["height"].get<double>(), k_tolerance) << caret.dump();
    EXPECT_EQ(caret["reason"], nullptr);
    EXPECT_EQ(caret["marker"], nullptr);
    EXPECT_EQ(caret["trusted"], true);
    EXPECT_EQ(caret["focusedAppPid"], desktop->editor_pid());
    EXPECT_EQ(caret["focusedAppError"], 0);
    EXPECT_EQ(caret["bundleId"], "com.jetbrains.pycharm");
    EXPECT_EQ(caret["frontmostBundle"], "com.jetbrains.pycharm");
    EXPECT_EQ(caret["profile"]["key"], "pycharm");
    EXPECT_EQ(caret["language"], "python");
    EXPECT_EQ(caret["role"], "text");
    EXPECT_EQ(caret["windowTitle"], "scratch.py");
    EXPECT_EQ(caret["caretLoc"], (*drawn)["offset"]);
    EXPECT_EQ(caret["contextBefore"], "");
    EXPECT_GT(caret["fontSize"].get<double>(), 5);

    // With the text, as the wisp and the caret probe ask for it.
    auto with_text = ax::caret_snapshot(true);
    ASSERT_TRUE(with_text.ok) << with_text.reason.value_or("");
    EXPECT_EQ(with_text.context_before, k_typed);
    EXPECT_EQ(with_text.context_after, "");
    EXPECT_EQ(with_text.text_len, std::string(k_typed).size());

    // The caret moves with the keys: Home goes to the start of the last line.
    ASSERT_EQ(e2e::run_program({ "xdotool", "key", "Home" }), 0);
    auto moved = desktop->wait_report([&](json const& r) { return r["offset"] != (*drawn)["offset"]; }, 10s);
    ASSERT_TRUE(moved);
    auto after = ax::caret_snapshot(true);
    ASSERT_TRUE(after.ok) << after.reason.value_or("");
    EXPECT_NEAR(after.x, (*moved)["x"].get<double>(), k_tolerance);
    EXPECT_NEAR(after.y, (*moved)["y"].get<double>(), k_tolerance);
    EXPECT_EQ(after.context_before, "def add(a, b):\n");
    EXPECT_EQ(after.context_after, "    return a");
}

TEST_F(AxDesktop, TrustIsTheBusAnsweringAndTheRequestTurnsTheSwitchOn)
{
    // A default desktop session: the switch is off, the editor exposes its text all the same.
    desktop->set_a11y_enabled(false);
    ASSERT_EQ(desktop->a11y_enabled(), false);
    auto accessibility = platform::make_atspi_accessibility();
    EXPECT_TRUE(accessibility->trusted());
    EXPECT_FALSE(accessibility->switched_on());

    EXPECT_TRUE(accessibility->request_trust());
    EXPECT_EQ(desktop->a11y_enabled(), true);
    EXPECT_TRUE(accessibility->switched_on());

    // Asked again with the switch already on, nothing is switched.
    auto second = platform::make_atspi_accessibility();
    EXPECT_TRUE(second->request_trust());
    EXPECT_FALSE(second->switched_on());
    desktop->set_a11y_enabled(true);
}

TEST_F(AxDesktop, AWatcherFollowsTypingSampleAfterSample)
{
    // The wisp watcher's road: one lookup with the text after each typed character, each within the
    // caller's budget, for as long as the user types.
    ASSERT_EQ(e2e::run_program({ "xdotool", "key", "ctrl+End" }), 0);
    ASSERT_TRUE(desktop->type("\n"));
    constexpr int k_samples = 24;
    int found = 0;
    std::string typed;
    for (int i = 0; i < k_samples; ++i) {
        typed += char('a' + i % 26);
        ASSERT_TRUE(desktop->type(typed.substr(typed.size() - 1)));
        ASSERT_TRUE(desktop->wait_report([&](json const& r) { return r.value("text", "").ends_with(typed); }, 30s));
        auto s = ax::caret_snapshot(true);
        EXPECT_TRUE(s.ok) << "sample " << i << ": " << s.reason.value_or("");
        found += s.ok;
        if (s.ok) {
            EXPECT_TRUE(s.context_before.ends_with(typed)) << s.context_before;
        }
    }
    EXPECT_EQ(found, k_samples);
}

}
