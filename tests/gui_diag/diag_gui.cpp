// The diagnostics window on a real X display, inside the test process: the GTK shell runs the command
// dispatcher of the application; the setup opens the "diag" window as diag_open does, and a driver
// thread checks that the real page polls diag_status and diag_tail, that the window is on screen, then
// presses the page's "Save file" button by keyboard and checks the report archive with unzip -t. Last,
// the window closes as diag_close does. A hard deadline ends the run if anything hangs.
#include "harness.hpp"

#include "app/commands.hpp"
#include "core/diag.hpp"
#include "core/health.hpp"
#include "core/journal.hpp"
#include "diagnostics/diag_window.hpp"
#include "overlays/overlays.hpp"
#include "platform/platform.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "core/state.hpp"

#include <cstdlib>
#include <iostream>

namespace {

using namespace e2e;
using shell::Shell;

constexpr auto k_run_limit = std::chrono::seconds(150);
constexpr char k_title[] = "^Lumenfold diagnostics$";

// The visible diagnostics window's id, or empty.
std::string visible_diag_window()
{
    TempDir tmp;
    auto out = tmp.path() / "ids";
    int status = run_program_to({ "xdotool", "search", "--onlyvisible", "--name", k_title }, out, 5s);
    if (status != 0)
        return {};
    auto text = read_text(out);
    auto nl = text.find('\n');
    return nl == std::string::npos ? text : text.substr(0, nl);
}

std::vector<std::filesystem::path> archives(std::filesystem::path const& data_dir)
{
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (auto const& e : std::filesystem::directory_iterator(data_dir / "reports", ec)) {
        if (e.path().extension() == ".zip")
            out.push_back(e.path());
    }
    return out;
}

}

int main()
{
    start_deadline(k_run_limit, "the diagnostics check");
    e2e::Display display;
    TempDir temp;

    ::setenv("LUMENFOLD_DIAG", "1", 1);
    ::setenv("LUMENFOLD_AUDIO_HELPER", (temp.path() / "no-helper").c_str(), 1);
    auto state = std::make_shared<state::AppState>();
    state->config.data_dir = temp.path();
    state->journal = journal::Journal::open(temp.path() / "session.jsonl");
    state->health = std::make_shared<health::Health>(temp.path() / "lumenfold.log");
    state->overlays = std::make_shared<overlays::Overlays>();
    state->diag = std::make_shared<diag::Recorder>();
    state->diag->start(temp.path(), "0.2.0");
    state->diag->event("e2e_marker", { { "note", "from the diagnostics e2e" } });

    shell::ShellConfig config;
    config.web_data_dir = (temp.path() / "webdata").string();
    auto app = shell::make_gtk_shell(config);

    Mailbox calls;
    app->set_invoke_handler([&](shell::Invoke const& call) {
        calls.put(call.window(), call.name(), nullptr);
        return commands::dispatch(*app, state, call);
    });

    app->set_setup([&](Shell& s) {
        platform::install(platform::make_native_services());
        if (!check(bool(diag_window::open(s)), "diag_open builds and shows the diagnostics window")) {
            s.exit(1);
            return;
        }
        std::thread([&s, &calls, data_dir = temp.path()] {
            check(calls.wait("diag", "diag_status", 30s).has_value(), "the page asks for diag_status");
            check(calls.wait("diag", "diag_tail", 5s).has_value(), "the page asks for diag_tail");
            check(calls.wait("diag", "diag_status", 10s, 1).has_value(), "the page polls diag_status again");

            std::string id;
            check(eventually([&] { return !(id = visible_diag_window()).empty(); }, 10s), "the window titled Lumenfold diagnostics is on screen");

            // The page's focus order: close, note, five ratings, seven tags, three boxes, probe, send, save.
            run_program({ "xdotool", "windowactivate", "--sync", id });
            run_program({ "xdotool", "windowfocus", "--sync", id });
            std::vector<std::string> keys { "xdotool", "key", "--delay", "30" };
            for (int i = 0; i < 20; ++i)
                keys.push_back("Tab");
            keys.push_back("Return");
            run_program(keys, 20s);
            check(calls.wait("diag", "diag_export", 15s).has_value(), "the page's Save file runs diag_export");

            std::vector<std::filesystem::path> zips;
            check(eventually([&] { return !(zips = archives(data_dir)).empty(); }, 15s), "a report archive is written under reports/");
            if (!zips.empty()) {
                // -1: unzip did not end within its limit (or died of a signal).
                int const rc = run_program({ "unzip", "-tq", zips[0].string() }, 60s);
                check(rc == 0, "unzip -t accepts the archive (exit " + std::to_string(rc) + ", " + std::to_string(zips.size()) + " archive(s))");
            }

            auto closed = s.call_on_main([&s] {
                diag_window::close(s);
                return true;
            });
            closed.wait();
            check(eventually([&] { return visible_diag_window().empty(); }, 10s), "diag_close takes the window away");
            s.exit(failures() ? 1 : 0);
        }).detach();
    });

    auto status = app->run();
    state->diag->stop();
    if (!status) {
        std::cerr << "diag gui: the shell did not run: " << status.error().message << std::endl;
        return 2;
    }
    if (failures() == 0)
        std::cerr << "diag gui: all checks passed" << std::endl;
    // Leave without destructors: GTK still holds its X connection, and a private Xvfb stopped under it
    // would make GDK end the process with status 1.
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(failures() ? 1 : *status);
}
