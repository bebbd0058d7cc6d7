// The accessibility commands through the dispatcher of a running (headless) application with the
// scripted accessibility scene: get_caret's reply, the trust check and the settings opener.
#include "core_app_fixture.hpp"

#include "ax/worker.hpp"

#include <gmock/gmock.h>

#include <future>

using namespace core_test;

namespace {

// The scripted scene answers within milliseconds, yet on a loaded machine the worker's thread can wait
// for a core longer than the product's limit: the tests of what a reply holds wait this long instead.
constexpr std::chrono::milliseconds k_scene_wait = 5s;

class AxCommands : public CoreApp {
protected:
    // Starts the application, with get_caret waiting `reply_wait` for the worker.
    void start_waiting(std::chrono::milliseconds reply_wait)
    {
        state->timings.ax.reply_wait = reply_wait;
        start_plain();
    }

    util::Result<json> call(std::string const& name) { return app.invoke_wait("answer", name, json::object(), 10s); }
};

json const k_scene = json::parse(R"({
    "trusted": true, "frontmostBundle": "org.chromium.Chromium", "windows": [{"pid": 7, "layer": 0}],
    "apps": {"7": {"id": "org.chromium.Chromium", "name": "Chromium", "focused": "edit"}},
    "elements": {"edit": {"role": "AXTextArea", "range": [3, 0], "bounds": [50, 60, 1, 0], "text": "abcdef", "window": "Docs"}}
})");

TEST_F(AxCommands, GetCaretRepliesTheSnapshotWithoutTheTextAroundTheCaret)
{
    start_waiting(k_scene_wait);
    fakes.accessibility->set_scene(k_scene);
    auto reply = call("get_caret");
    ASSERT_TRUE(reply);
    json const& r = *reply;
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["reason"], nullptr);
    EXPECT_EQ(r["marker"], nullptr);
    EXPECT_EQ(r["x"], 50.0);
    EXPECT_EQ(r["y"], 60.0);
    EXPECT_DOUBLE_EQ(r["height"].get<double>(), 14 * 1.45);
    EXPECT_EQ(r["profile"]["key"], "chrome");
    EXPECT_EQ(r["language"], "javascript");
    EXPECT_EQ(r["contextBefore"], "");
    EXPECT_EQ(r["contextAfter"], "");
    EXPECT_EQ(r["textLen"], 0);
    EXPECT_EQ(r["caretLoc"], 3);
    EXPECT_EQ(r["windowTitle"], "Docs");
    EXPECT_FALSE(r.contains("fullText"));
    EXPECT_EQ(r.size(), 23u);
}

TEST_F(AxCommands, WithoutPermissionGetCaretStillSucceeds)
{
    json scene = k_scene;
    scene["trusted"] = false;
    start_waiting(k_scene_wait);
    fakes.accessibility->set_scene(scene);
    auto reply = call("get_caret");
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["ok"], false);
    EXPECT_EQ((*reply)["reason"], ax::k_no_bus_reason);
    EXPECT_EQ((*reply)["trusted"], false);
    EXPECT_EQ((*reply)["frontmostBundle"], "org.chromium.Chromium");
}

TEST_F(AxCommands, WhileTwoLookupsWaitGetCaretAnswersAtOnce)
{
    // get_caret gives up as soon as the product's callers do: a request it left behind keeps its place
    // in the queue.
    start_waiting(ax::k_reply_wait);
    // A lookup that takes long holds the worker; two more callers wait behind it.
    json scene = k_scene;
    scene["elements"]["edit"]["delayMs"] = 100;
    fakes.accessibility->set_scene(scene);
    std::vector<std::future<ax::CaretSnapshot>> waiting;
    for (int i = 0; i < 3; ++i)
        waiting.push_back(std::async(std::launch::async, [] { return ax::caret_snapshot(false); }));
    // The first of them is taken by the worker; then two wait, and get_caret is refused at once.
    util::Result<json> reply = util::error("");
    test_support::eventually([&] {
        reply = call("get_caret");
        return !reply || (*reply)["reason"] == ax::k_unavailable;
    }, 5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["reason"], ax::k_unavailable);
    EXPECT_EQ((*reply)["ok"], false);
    for (auto& f : waiting)
        EXPECT_FALSE(f.get().ok);
}

TEST_F(AxCommands, TrustCheckAndSettingsOpener)
{
    start_waiting(ax::k_reply_wait);
    fakes.accessibility->set_scene({ { "trusted", true } });
    EXPECT_EQ(*call("ax_trusted"), true);
    fakes.accessibility->set_scene({ { "trusted", false } });
    EXPECT_EQ(*call("ax_trusted"), false);
    EXPECT_EQ(*call("open_accessibility_settings"), nullptr);
    EXPECT_EQ(fakes.accessibility->settings_opened(), 1u);
}

}
