// A headless shell with the platform fakes installed and a shared state whose journal writes into the
// test's own temporary folder. Each test starts from fresh overlay statics.
#pragma once

#include "core/journal.hpp"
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
        app.manage(state);
        platform::install(fakes.services());
        app.start();
    }

    void TearDown() override
    {
        overlays::testing::reset(app);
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
            overlays::apply(app, *answer);
            overlays::position_answer(app, *answer);
            overlays::show_no_focus(app, *answer);
            overlays::apply(app, *answer);
            auto wisp = overlays::build_wisp(app);
            ASSERT_TRUE(wisp);
            overlays::apply(app, *wisp);
            (void)(*wisp)->hide();
            overlays::install_pointer_monitor(app);
        });
    }

    // Back to a process without overlays, for tables that set them up once per case.
    void start_over()
    {
        overlays::testing::reset(app);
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

}
