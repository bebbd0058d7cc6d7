// A running application without a display: the headless shell with the platform fakes, an AppState
// whose data directory is the test's own temporary folder, and the command dispatcher installed. The
// setup hook is the real one unless a test replaces it; with it the state gets the application's links.
// The threads and signal task the hook starts belong to the fixture's Background, stopped again in
// TearDown with the state's own tasks, so each test starts from a fresh process state. The state's
// diagnostics recorder is a fresh one that each test may start.
#pragma once

#include "../unit/core_test_support.hpp"
#include "base/runtime_testing.hpp"
#include "base/version.hpp"

#include "core/audio_queue.hpp"
#include "app/background.hpp"
#include "app/commands.hpp"
#include "app/links.hpp"
#include "core/diag.hpp"
#include "core/health.hpp"
#include "core/journal.hpp"
#include "overlays/hover.hpp"
#include "overlays/overlays.hpp"
#include "shortcuts/hotkeys.hpp"
#include "platform/fake.hpp"
#include "app/setup.hpp"
#include "shell/headless/headless_shell.hpp"
#include "core/state.hpp"
#include "test_support/eventually.hpp"
#include "wisp/wisp.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace core_test {

namespace fs = std::filesystem;
using util::json;
using namespace std::chrono_literals;

class CoreApp : public ::testing::Test {
protected:
    void SetUp() override
    {
        state->config.data_dir = dir.path();
        state->config.context_path = dir / "context.md";
        state->config.llm_model = "fast-model";
        state->config.deep_model = "deep-model";
        state->config.wisp_model = "wisp-model";
        state->config.deepgram_model = "nova-3";
        state->config.deepgram_language = "en";
        state->status.set(state::initial_status(state->config, version::k_text));
        state->journal = journal::Journal::open(dir / "session.jsonl");
        state->health = std::make_shared<health::Health>(dir / "lumenfold.log");
        state->audio_queue = std::make_shared<audio_queue::AudioQueue>(500);
        state->overlays = std::make_shared<overlays::Overlays>();
        state->diag = std::make_shared<diag::Recorder>();
        platform::install(fakes.services());
        app.set_invoke_handler([this](shell::Invoke const& call) { return commands::dispatch(app, state, call); });
    }

    // A wisp task (started by a shortcut, a command or a question) ends once its generation has moved on
    // and its wisp is hidden; each poll moves both again, so that a trigger that was about to show its
    // wisp meanwhile is superseded too. True when none runs any more.
    bool end_wisp_tasks()
    {
        return test_support::eventually(
            [&] {
                state->wisp_gen.fetch_add(1);
                state->wisp.with([](wisp::WispState& w) { w.visible = false; });
                return state->wisp_work.running() == 0;
            },
            20s);
    }

    // Every task the test started, a command's or one those started in turn, has ended: none may reach
    // the shell or the state of the next test.
    static bool tasks_ended()
    {
        return test_support::eventually([] { return runtime::testing::live_tasks() == 0; }, 20s);
    }

    void TearDown() override
    {
        EXPECT_TRUE(end_wisp_tasks());
        background.stop();
        state->diag->stop();
        if (started) {
            hotkeys::testing::reset(*state);
            state->overlays->stop();
            overlays::remove_pointer_monitor(app, *state);
            EXPECT_TRUE(tasks_ended());
            app.drain();
            app.stop();
        } else {
            EXPECT_TRUE(tasks_ended());
        }
        platform::install(platform::make_fake_services());
    }

    // Starts the event loop with the real setup hook and the given recovery; the hook's outcome is kept.
    // The state gets the links the application sets, then those `change_links` changes.
    void start_with_setup(journal::Recovery recovery = {})
    {
        state->links = app::links();
        if (change_links)
            change_links(state->links);
        app.set_setup([this, recovery](shell::Shell& s) { setup_result = setup::run(s, state, recovery, background); });
        start();
    }

    // Starts the event loop with a hook that builds the two overlays only.
    void start_plain()
    {
        app.set_setup([](shell::Shell& s) {
            (void)overlays::build_answer(s);
            auto wisp = overlays::build_wisp(s);
            if (wisp)
                (void)(*wisp)->hide();
        });
        start();
    }

    void start()
    {
        app.start();
        started = true;
    }

    std::vector<json> journal()
    {
        std::vector<json> out;
        for (auto const& line : test_support::read_lines(dir / "session.jsonl"))
            out.push_back(json::parse(line, nullptr, false));
        return out;
    }
    std::vector<json> journal_of(std::string const& kind)
    {
        std::vector<json> out;
        for (auto& r : journal()) {
            if (r.is_object() && r.value("kind", "") == kind)
                out.push_back(r);
        }
        return out;
    }
    std::vector<std::string> health_log() { return test_support::read_lines(dir / "lumenfold.log"); }
    std::vector<std::string> event_names()
    {
        std::vector<std::string> out;
        for (auto const& e : app.events())
            out.push_back(e.event);
        return out;
    }

    test_support::TempDir dir;
    test_support::ScopedEnv selfcheck { "LUMENFOLD_SELFCHECK", std::nullopt };
    test_support::ScopedEnv diag_env { "LUMENFOLD_DIAG", std::nullopt };
    state::SharedState state = std::make_shared<state::AppState>();
    platform::Fakes fakes;
    shell::HeadlessShell app;
    // After the shell: what holds the shell goes first.
    app::Background background;
    std::optional<util::Result<>> setup_result;
    // Set before start_with_setup: links a test gives in place of the application's.
    std::function<void(state::Links&)> change_links;
    bool started { false };
};

}
