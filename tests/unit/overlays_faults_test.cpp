// A window setting that fails is said on stderr and in the health log, once per window and setting for
// the run, however often it is tried again; the settings after it are still made.
#include "overlays_fixture.hpp"

#include "core/health.hpp"

#include <gmock/gmock.h>

using namespace overlays_test;
using ::testing::HasSubstr;

namespace {

class WindowFaults : public OverlaysFixture {
protected:
    void SetUp() override
    {
        OverlaysFixture::SetUp();
        state->health = std::make_shared<health::Health>(dir / "lumenfold.log");
    }

    // The health log's lines about failed window settings.
    std::vector<std::string> fault_lines()
    {
        std::vector<std::string> out;
        std::ifstream in(dir / "lumenfold.log");
        for (std::string line; std::getline(in, line);) {
            if (line.find("window_setting_failed") != std::string::npos)
                out.push_back(line);
        }
        return out;
    }

    static std::size_t count(std::string const& text, std::string const& part)
    {
        std::size_t n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    }
};

TEST_F(WindowFaults, AFailedSettingIsSaidOncePerWindowAndSetting)
{
    setup_overlays();
    fakes.native_window->set_failing("ignores_mouse_events", true);
    fakes.native_window->set_failing("level", true);
    testing::internal::CaptureStderr();
    // Applied again and again, as the watchdog and the hover do: each failure repeats every time.
    for (int i = 0; i < 3; ++i) {
        on_main([this, i] {
            overlays::apply(app, *state, app.window("answer"));
            overlays::set_clickable(app, *state, app.window("answer"), i % 2 == 0);
            overlays::apply(app, *state, app.window("wisp"));
        });
    }
    app.drain();
    std::string err = testing::internal::GetCapturedStderr();

    auto lines = fault_lines();
    ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
    for (auto const* window : { "answer", "wisp" }) {
        for (auto const* setting : { "ignores_mouse_events", "level" }) {
            SCOPED_TRACE(std::string(window) + " " + setting);
            std::string fields = json { { "window", window }, { "setting", setting }, { "error", "the fake refuses " + std::string(setting) } }.dump();
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](std::string const& l) { return l.ends_with(" warn window_setting_failed " + fields); }), 1);
            EXPECT_EQ(count(err, "the " + std::string(window) + " window's " + setting + " could not be set: the fake refuses " + setting), 1u) << err;
        }
    }
    // The settings after a failed one are still made.
    EXPECT_FALSE(native("answer")->opaque);
    EXPECT_EQ(native("answer")->collection_behavior, overlays::k_overlay_collection);
}

TEST_F(WindowFaults, ASettingThatTakesSaysNothing)
{
    setup_overlays();
    testing::internal::CaptureStderr();
    on_main([this] {
        overlays::apply(app, *state, app.window("answer"));
        overlays::set_clickable(app, *state, app.window("answer"), true);
    });
    app.drain();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(fault_lines().empty());
}

}
