// A headless shell with the platform fakes installed and a shared state whose journal writes into the
// test's own temporary folder. Each test starts from a fresh overlays object.
#pragma once

#include "core/journal.hpp"
#include "overlays/hover.hpp"
#include "overlays/overlays.hpp"
#include "platform/fake.hpp"
#include "shell/headless/headless_shell.hpp"
#include "core/state.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace overlays_test {

using shell::json;

struct JournalLine {
    std::string kind;
    json fields;
};

class OverlaysFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        state->journal = journal::Journal::open(dir / "session.jsonl");
        state->overlays = std::make_shared<overlays::Overlays>();
        platform::install(fakes.services());
        app.start();
    }

    void TearDown() override
    {
        end_overlays();
        app.drain();
        app.stop();
        platform::install(platform::make_fake_services());
        state->journal.reset();
    }

    void set_scale(double s)
    {
        state->settings.with([s](settings::Settings& settings) { settings.scale = s; });
    }
    std::vector<JournalLine> journal_lines(std::string const& kind)
    {
        std::vector<JournalLine> out;
        std::ifstream in(dir / "session.jsonl");
        for (std::string line; std::getline(in, line);) {
            auto record = json::parse(line, nullptr, false);
            if (record.is_object() && record.value("kind", "") == kind) {
                record.erase("kind");
                record.erase("ts");
                out.push_back({ kind, record });
            }
        }
        return out;
    }

    // Runs f on the shell's main thread and waits for it, as the synchronous commands run.
    template<class F>
    auto on_main(F f)
    {
        auto done = app.call_on_main(std::move(f));
        EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        return done.get();
    }

    // Builds both overlays the way the setup hook does: the card shown without focus, the wisp hidden.
    void setup_overlays()
    {
        on_main([this] {
            auto answer = overlays::build_answer(app);
            ASSERT_TRUE(answer);
            overlays::apply(app, *state, *answer);
            overlays::position_answer(app, *state, *answer);
            overlays::show_no_focus(app, *answer);
            overlays::apply(app, *state, *answer);
            auto wisp = overlays::build_wisp(app);
            ASSERT_TRUE(wisp);
            overlays::apply(app, *state, *wisp);
            (void)(*wisp)->hide();
            overlays::install_pointer_monitor(app, *state);
        });
    }

    // The pointer tick ended and the monitor removed, so that nothing of the overlays reaches the shell.
    void end_overlays()
    {
        state->overlays->stop();
        overlays::remove_pointer_monitor(app, *state);
    }

    // Back to an application without overlays and with a fresh overlays object, for tables that set
    // them up once per case.
    void start_over()
    {
        end_overlays();
        state->overlays = std::make_shared<overlays::Overlays>();
        for (auto const& w : app.windows())
            (void)w->close();
        app.drain();
    }

    shell::LogicalPosition position(std::string const& label) { return app.record(label).value().position; }
    shell::LogicalSize size(std::string const& label) { return app.record(label).value().size; }
    bool visible(std::string const& label) { return app.record(label).value().visible; }
    std::optional<platform::NativeWindowState> native(std::string const& label)
    {
        return fakes.native_window->state(app.window(label));
    }

    test_support::TempDir dir { "overlays-test" };
    std::shared_ptr<state::AppState> state = std::make_shared<state::AppState>();
    platform::Fakes fakes;
    shell::HeadlessShell app;
};

inline shell::Monitor monitor(int x, int y, int w, int h, double f = 1.0)
{
    return shell::Monitor { { x, y }, { w, h }, f };
}

// The same monitor with panels or docks that leave only this part (in pixels) to windows.
inline shell::Monitor with_work_area(shell::Monitor m, int x, int y, int w, int h)
{
    m.work_position = { x, y };
    m.work_size = { w, h };
    return m;
}

}
