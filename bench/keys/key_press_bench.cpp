// A real key press to the first line of its shortcut's action: the GTK shell grabs Control+Alt+B on the
// X display in DISPLAY (an Xvfb), a second connection presses the key through XTEST, and the time runs
// from just before the press is sent to the callback on the main thread. That covers the X server, the
// key filter, the hop out of it and the dispatch. Prints the median and the 99th percentile.
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/xkb_keys.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int k_presses = 2000;
constexpr auto k_edge_limit = std::chrono::seconds(10);

KeyCode key_at(Display* dpy, char const* name) { return shell::keycode_for_name(dpy, name); }

struct Edges {
    std::mutex mutex;
    std::condition_variable cv;
    int presses { 0 };
    int releases { 0 };
    Clock::time_point last_press;
};

void drive(shell::Shell& app, Edges& edges, std::vector<double>& us, bool& ok)
{
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        app.exit(2);
        return;
    }
    KeyCode ctrl = key_at(dpy, "LCTL"), alt = key_at(dpy, "LALT"), b = key_at(dpy, "AB05");
    XTestFakeKeyEvent(dpy, ctrl, True, CurrentTime);
    XTestFakeKeyEvent(dpy, alt, True, CurrentTime);
    XSync(dpy, False);
    ok = true;
    for (int i = 0; i < k_presses && ok; ++i) {
        auto sent = Clock::now();
        XTestFakeKeyEvent(dpy, b, True, CurrentTime);
        XFlush(dpy);
        std::unique_lock lock(edges.mutex);
        ok = edges.cv.wait_for(lock, k_edge_limit, [&] { return edges.presses == i + 1; });
        if (ok)
            us.push_back(std::chrono::duration<double, std::micro>(edges.last_press - sent).count());
        lock.unlock();
        XTestFakeKeyEvent(dpy, b, False, CurrentTime);
        XFlush(dpy);
        lock.lock();
        ok = ok && edges.cv.wait_for(lock, k_edge_limit, [&] { return edges.releases == i + 1; });
    }
    XTestFakeKeyEvent(dpy, alt, False, CurrentTime);
    XTestFakeKeyEvent(dpy, ctrl, False, CurrentTime);
    XSync(dpy, False);
    XCloseDisplay(dpy);
    app.exit(ok ? 0 : 1);
}

}

int main()
{
    auto app = shell::make_gtk_shell();
    Edges edges;
    std::vector<double> us;
    us.reserve(k_presses);
    bool ok = false;
    std::thread driver;
    app->set_setup([&](shell::Shell& shell) {
        auto registered = shell.register_shortcut(*shell::Shortcut::parse("Control+Alt+KeyB"), [&](shell::Shortcut const&, shell::KeyEdge edge) {
            auto now = Clock::now();
            std::lock_guard lock(edges.mutex);
            if (edge == shell::KeyEdge::Pressed) {
                edges.last_press = now;
                ++edges.presses;
            } else {
                ++edges.releases;
            }
            edges.cv.notify_all();
        });
        if (!registered) {
            std::fprintf(stderr, "cannot grab the key: %s\n", registered.error().message.c_str());
            shell.exit(2);
            return;
        }
        driver = std::thread([&] { drive(shell, edges, us, ok); });
    });
    auto status = app->run();
    if (driver.joinable())
        driver.join();
    if (!status || *status != 0 || us.empty()) {
        std::fprintf(stderr, "the run failed (is DISPLAY an X server with XTEST?)\n");
        return 1;
    }
    std::sort(us.begin(), us.end());
    std::printf("key press to action, %zu presses: median %.0f us, p99 %.0f us, max %.0f us\n", us.size(), us[us.size() / 2], us[us.size() * 99 / 100],
        us.back());
    return 0;
}
