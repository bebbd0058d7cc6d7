// The diagnostics window on a real X display, inside the test process: the GTK shell runs the command
// dispatcher of the application; the setup opens the "diag" window as diag_open does, and a driver
// thread checks that the real page polls diag_status and diag_tail, that the window is on screen, then
// presses the page's "Save file" button by keyboard and checks the report archive with unzip -t, and the
// screenshot the page asks for by default: taken by the real capture helper, with the diagnostics window
// covered in grey. Last, the window closes as diag_close does. A hard deadline ends the run if anything
// hangs.
#include "harness.hpp"
#include "screenshot.hpp"

#include "app/commands.hpp"
#include "core/diag.hpp"
#include "core/health.hpp"
#include "core/journal.hpp"
#include "diagnostics/diag_window.hpp"
#include "overlays/overlays.hpp"
#include "platform/platform.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "core/state.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdlib>
#include <iostream>
#include <set>
#include <sstream>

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

struct Box {
    int x { 0 }, y { 0 }, width { 0 }, height { 0 };
};

// Where a window is on the screen, as xdotool reads it.
std::optional<Box> window_box(std::string const& id)
{
    auto out = capture({ "xdotool", "getwindowgeometry", "--shell", id }, 5s);
    if (out.status != 0)
        return std::nullopt;
    std::map<std::string, int> values;
    std::istringstream lines(out.text);
    for (std::string line; std::getline(lines, line);) {
        auto eq = line.find('=');
        if (eq != std::string::npos)
            values[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
    }
    if (!values.count("X") || !values.count("Y") || values["WIDTH"] < 20 || values["HEIGHT"] < 20)
        return std::nullopt;
    return Box { values["X"], values["Y"], values["WIDTH"], values["HEIGHT"] };
}

// The colours seen at a grid of points inside the box (kept 4 pixels in from its edges), as 0xRRGGBB.
std::set<unsigned> colours_in(GdkPixbuf* picture, Box box)
{
    std::set<unsigned> out;
    int const channels = gdk_pixbuf_get_n_channels(picture);
    int const stride = gdk_pixbuf_get_rowstride(picture);
    guchar const* pixels = gdk_pixbuf_read_pixels(picture);
    for (int i = 0; i <= 8; ++i) {
        for (int j = 0; j <= 8; ++j) {
            int x = box.x + 4 + (box.width - 9) * i / 8;
            int y = box.y + 4 + (box.height - 9) * j / 8;
            if (x < 0 || y < 0 || x >= gdk_pixbuf_get_width(picture) || y >= gdk_pixbuf_get_height(picture))
                continue;
            guchar const* p = pixels + std::size_t(y) * std::size_t(stride) + std::size_t(x) * std::size_t(channels);
            out.insert(unsigned(p[0]) << 16 | unsigned(p[1]) << 8 | unsigned(p[2]));
        }
    }
    return out;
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
    // The real capture helper takes the report's screenshot.
    ::setenv("LUMENFOLD_AUDIO_HELPER", AUDIO_HELPER_EXE, 1);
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
        std::thread([&s, &calls, &temp, data_dir = temp.path()] {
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

                // The box "Attach a screenshot" is ticked by default: the folder beside the archive holds
                // the desktop as the helper took it, where the window shows its page on the screen but
                // only the grey that covers our own windows in the picture.
                auto folder = zips[0];
                folder.replace_extension();
                auto screen = folder / "screen.bmp";
                check(std::filesystem::exists(screen) && !std::filesystem::exists(folder / "screen-error.txt"),
                    "the report holds screen.bmp and no screen-error.txt (" + read_text(folder / "screen-error.txt") + ")");
                GError* error = nullptr;
                GdkPixbuf* picture = gdk_pixbuf_new_from_file(screen.c_str(), &error);
                check(picture != nullptr, std::string("screen.bmp is a picture: ") + (error ? error->message : "read"));
                g_clear_error(&error);
                auto box = window_box(id);
                check(box.has_value(), "the diagnostics window's place on the screen is known");
                if (picture && box) {
                    auto png = temp.path() / "now.png";
                    check(!save_screen_png(png), "the screen can be read");
                    GdkPixbuf* now = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
                    check(now && colours_in(now, *box).size() > 1, "the window shows its page on the screen");
                    auto covered = colours_in(picture, *box);
                    check(covered == std::set<unsigned> { 0x808080 }, "the window is one grey in the report's screenshot (" + std::to_string(covered.size()) + " colours)");
                    check(gdk_pixbuf_get_width(picture) == gdk_pixbuf_get_width(now) && gdk_pixbuf_get_height(picture) == gdk_pixbuf_get_height(now),
                        "the screenshot is the whole desktop");
                    if (now)
                        g_object_unref(now);
                }
                if (picture)
                    g_object_unref(picture);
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
