// The overlay windows on a real X display, inside the test process (a private Xvfb unless DISPLAY is set),
// with or without a window manager (LUMENFOLD_E2E_WM): the GTK shell with the native platform services
// runs the start-up steps of the overlays, and a driver thread reads the real windows with xwininfo,
// xprop and xdotool, the X input and bounding shapes and the screen's pixels: the card's size and
// place after start and after scaling, keep-above and on every workspace, the wisp mapped or not,
// hover switching click-through off and on, the card's shape and what shows around it, the wisp
// shrinking to a suggestion that replaces its notice and a notice timing out, interactive mode taking
// and returning the focus, toggling, and the open panel run from another thread and cancelled.
// A window manager puts a frame around each window it manages: the checks look through it to ours.
// The run ends by itself; a hard deadline ends it if anything hangs.
#include "harness.hpp"

#include "app/commands.hpp"
#include "core/diag.hpp"
#include "core/health.hpp"
#include "core/journal.hpp"
#include "legends/picker.hpp"
#include "overlays/hover.hpp"
#include "overlays/overlays.hpp"
#include "platform/platform.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "core/state.hpp"
#include "wisp/wisp.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <tuple>

namespace {

using namespace e2e;
using shell::Shell;

constexpr auto k_run_limit = std::chrono::seconds(270);

// One window as xwininfo sees it.
struct WinInfo {
    int x { -1 }, y { -1 }, width { -1 }, height { -1 };
    std::string map_state;
};

std::optional<WinInfo> wininfo(unsigned long xid)
{
    auto out = capture({ "xwininfo", "-id", std::to_string(xid) });
    if (out.status != 0)
        return std::nullopt;
    WinInfo info;
    auto number = [&](char const* key) {
        std::smatch m;
        std::regex re(std::string(key) + R"(:\s+(-?\d+))");
        return std::regex_search(out.text, m, re) ? std::stoi(m[1]) : -1;
    };
    info.x = number("Absolute upper-left X");
    info.y = number("Absolute upper-left Y");
    info.width = number("Width");
    info.height = number("Height");
    std::smatch m;
    if (std::regex_search(out.text, m, std::regex(R"(Map State:\s+(\w+))")))
        info.map_state = m[1];
    return info;
}

std::string xprop(unsigned long xid, std::string const& property)
{
    return capture({ "xprop", "-id", std::to_string(xid), property }).text;
}

// The window with exactly this title, through xdotool.
unsigned long find_window(std::string const& title)
{
    auto out = capture({ "xdotool", "search", "--name", "^" + title + "$" });
    std::istringstream lines(out.text);
    unsigned long xid = 0;
    lines >> xid;
    return xid;
}

// Rectangles of the window's input region; 0 means every click passes through.
int input_rectangles(::Display* dpy, unsigned long xid)
{
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(dpy, xid, ShapeInput, &count, &ordering);
    if (rects)
        XFree(rects);
    return count;
}

using Extents = e2e::ShapeBox;

// A point in each of the card's margins and one below it, on screen: (wx, wy) is the card window's
// corner (440 x 432), the rest the card's edges inside it.
struct Spot {
    char const* name;
    int x, y;
};
std::array<Spot, 4> margin_spots(int wx, int wy, int left, int top, int right, int bottom)
{
    int const x = wx + (left + right) / 2;
    return { {
        { "left margin", wx + left / 2, wy + top + 40 },
        { "right margin", wx + (right + 440) / 2, wy + top + 40 },
        { "top margin", x, wy + top / 2 },
        { "below the card", x, wy + (bottom + 432) / 2 },
    } };
}

std::string describe(Extents const& e)
{
    return std::to_string(e.x) + "," + std::to_string(e.y) + " " + std::to_string(e.width) + "x" + std::to_string(e.height);
}

unsigned long focused_window(::Display* dpy)
{
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    return focus;
}

// The top-level window the X server finds under the pointer (input shapes included).
unsigned long window_under_pointer(::Display* dpy)
{
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return child;
}

// The top-level (child of the root) that holds a window: the window itself without a window manager,
// the manager's frame around it under one.
unsigned long toplevel_of(::Display* dpy, unsigned long xid)
{
    for (int depth = 0; xid && depth < 64; ++depth) {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(dpy, xid, &root, &parent, &children, &n))
            return 0;
        if (children)
            XFree(children);
        if (parent == root)
            return xid;
        xid = parent;
    }
    return 0;
}

// Whether the window is `outer` or lies inside it (GTK may give the focus to a child of its window).
bool within(::Display* dpy, unsigned long xid, unsigned long outer)
{
    for (int depth = 0; xid && depth < 64; ++depth) {
        if (xid == outer)
            return true;
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(dpy, xid, &root, &parent, &children, &n))
            return false;
        if (children)
            XFree(children);
        if (parent == root)
            return false;
        xid = parent;
    }
    return false;
}

// One 32-bit value of a window's property, when it has one.
std::optional<unsigned long> cardinal(::Display* dpy, unsigned long xid, char const* name, Atom type = XA_CARDINAL)
{
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> value;
    if (XGetWindowProperty(dpy, xid, XInternAtom(dpy, name, False), 0, 1, False, type, &actual, &format, &count, &after, &data) == Success
        && data && actual == type && format == 32 && count == 1)
        value = reinterpret_cast<unsigned long*>(data)[0] & 0xFFFFFFFFul; // Xlib widens 32-bit values to long, with sign
    if (data)
        XFree(data);
    return value;
}

struct Box {
    long x { 0 }, y { 0 }, width { 0 }, height { 0 };
    bool inside(Box const& o) const { return o.x <= x && x + width <= o.x + o.width && o.y <= y && y + height <= o.y + o.height; }
    bool overlaps(Box const& o) const { return x < o.x + o.width && o.x < x + width && y < o.y + o.height && o.y < y + height; }
    std::string text() const
    {
        return std::to_string(width) + " x " + std::to_string(height) + " at (" + std::to_string(x) + ", " + std::to_string(y) + ")";
    }
};

// The part of the screen the window manager leaves to windows (its _NET_WORKAREA for the first
// desktop), or the whole screen without one.
Box work_area(::Display* dpy)
{
    Box box { 0, 0, DisplayWidth(dpy, DefaultScreen(dpy)), DisplayHeight(dpy, DefaultScreen(dpy)) };
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "_NET_WORKAREA", False), 0, 4, False, XA_CARDINAL, &actual, &format,
            &count, &after, &data) == Success
        && data && format == 32 && count == 4) {
        auto* v = reinterpret_cast<long*>(data);
        box = Box { v[0], v[1], v[2], v[3] };
    }
    if (data)
        XFree(data);
    return box;
}

// The whole of a window on screen: the window manager's frame around it, or the window itself.
std::optional<Box> outer_box(::Display* dpy, unsigned long xid)
{
    unsigned long top = toplevel_of(dpy, xid);
    Window root = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (!top || !XGetGeometry(dpy, top, &root, &x, &y, &width, &height, &border, &depth))
        return std::nullopt;
    return Box { x, y, long(width + 2 * border), long(height + 2 * border) };
}

// A message to the window manager about a window, as pagers and task bars send it.
void tell_window_manager(::Display* dpy, unsigned long xid, char const* message, long l0, long l1 = 0, long l2 = 0)
{
    XEvent e {};
    e.xclient.type = ClientMessage;
    e.xclient.window = xid;
    e.xclient.message_type = XInternAtom(dpy, message, False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = l0;
    e.xclient.data.l[1] = l1;
    e.xclient.data.l[2] = l2;
    XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XSync(dpy, False);
}

std::size_t journal_count(std::filesystem::path const& path, std::string const& kind)
{
    std::ifstream in(path);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) {
        auto record = nlohmann::json::parse(line, nullptr, false);
        n += record.is_object() && record.value("kind", "") == kind;
    }
    return n;
}

class Driver {
public:
    Driver(Shell& app, state::SharedState state, std::filesystem::path journal, std::filesystem::path wm_config)
        : m_app(app)
        , m_state(std::move(state))
        , m_journal(std::move(journal))
        , m_wm_config(std::move(wm_config))
    {
    }

    void run()
    {
        m_dpy = XOpenDisplay(nullptr);
        if (!check(m_dpy != nullptr, "the driver connects to the X display"))
            return;
        m_screen_width = DisplayWidth(m_dpy, DefaultScreen(m_dpy));
        m_window_manager = cardinal(m_dpy, DefaultRootWindow(m_dpy), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).has_value();
        std::cerr << "overlays e2e: " << (m_window_manager ? "under a window manager" : "without a window manager") << std::endl;
        placement();
        workspaces();
        kept_above();
        wisp_mapping();
        hover();
        card_bounds();
        wisp_shrinks();
        interactive_focus();
        toggling();
        open_panel();
        diagnostics_window();
        XCloseDisplay(m_dpy);
    }

private:
    nlohmann::json info() { return overlays::info(m_app, *m_state); }

    // Moves the pointer as a device does, with raw motion (xdotool's mousemove warps it instead).
    void move_pointer(int x, int y)
    {
        XTestFakeMotionEvent(m_dpy, -1, x, y, CurrentTime);
        XSync(m_dpy, False);
    }

    // The primary screen's width, whatever size the display was started with.
    int m_screen_width { 0 };

    void placement()
    {
        m_answer = find_window("Orvenna");
        check(m_answer != 0, "xdotool finds the answer card by its title");

        int expected_x = m_screen_width - 440 - 18;
        bool placed = eventually([&] {
            auto w = wininfo(m_answer);
            return w && w->x == expected_x && w->y == 18 && w->width == 440 && w->height == 432 && w->map_state == "IsViewable";
        }, 10s);
        auto w = wininfo(m_answer);
        check(placed, "the card is 440 x 432 at (" + std::to_string(expected_x) + ", 18) and viewable; xwininfo saw "
                + (w ? std::to_string(w->width) + " x " + std::to_string(w->height) + " at (" + std::to_string(w->x) + ", "
                            + std::to_string(w->y) + ") " + w->map_state
                     : std::string("nothing")));

        auto state = xprop(m_answer, "_NET_WM_STATE");
        check(state.find("_NET_WM_STATE_ABOVE") != std::string::npos, "the card is kept above: " + state);
        check(state.find("_NET_WM_STATE_SKIP_TASKBAR") != std::string::npos, "the card stays out of the task bar: " + state);
        auto hints = xprop(m_answer, "WM_HINTS");
        check(hints.find("accepts input or input focus: False") != std::string::npos, "the card refuses the focus outside interactive mode: " + hints);

        auto i = info();
        check(i["answer"]["level"] == 1000 && i["answer"]["sharingType"] == 0, "the overlay record reports the settings: " + i.dump());
        check(i["answer"]["x"] == expected_x && i["answer"]["y"] == 18, "the overlay record reports the place: " + i.dump());

        // Scaling keeps the right edge.
        overlays::apply_scale(m_app, *m_state, 1.2);
        int right = expected_x + 440;
        bool scaled = eventually([&] {
            auto s = wininfo(m_answer);
            return s && s->width == 528 && s->height == 518 && s->x == right - 528 && s->y == 18;
        }, 10s);
        check(scaled, "scaling to 1.2 makes the card 528 x 518 with the same right edge");
        overlays::apply_scale(m_app, *m_state, 1.0);
        eventually([&] {
            auto s = wininfo(m_answer);
            return s && s->width == 440 && s->x == expected_x;
        }, 10s);

        // Moving stops at the screen's right edge.
        overlays::move_answer(m_app, *m_state, 500, 0);
        bool moved = eventually([&] {
            auto s = wininfo(m_answer);
            return s && s->x == m_screen_width - 440;
        }, 10s);
        check(moved, "moving right stops with the card's right edge on the screen's edge");
        overlays::move_answer(m_app, *m_state, -18, 0);
        eventually([&] {
            auto s = wininfo(m_answer);
            return s && s->x == expected_x;
        }, 10s);
    }

    // On every workspace: the card asks for it before it is mapped (sticky, and the desktop "all"), and
    // a window manager that keeps workspaces shows it on each; switching to another one leaves it on
    // screen while a window of the first one goes.
    void workspaces()
    {
        auto state = xprop(m_answer, "_NET_WM_STATE");
        auto desktop = cardinal(m_dpy, m_answer, "_NET_WM_DESKTOP");
        bool const all = desktop == 0xFFFFFFFFul;
        check(state.find("_NET_WM_STATE_STICKY") != std::string::npos || all,
            "the card is on every workspace: " + state + ", desktop " + (desktop ? std::to_string(*desktop) : std::string("none")));
        if (!m_window_manager)
            return;
        check(all, "the window manager keeps the card on every desktop: desktop " + (desktop ? std::to_string(*desktop) : std::string("none")));
        auto count = cardinal(m_dpy, DefaultRootWindow(m_dpy), "_NET_NUMBER_OF_DESKTOPS");
        auto current = cardinal(m_dpy, DefaultRootWindow(m_dpy), "_NET_CURRENT_DESKTOP");
        if (!check(count && *count >= 2 && current, "the window manager keeps more than one desktop"))
            return;
        int screen = DefaultScreen(m_dpy);
        Window other = XCreateSimpleWindow(m_dpy, RootWindow(m_dpy, screen), 40, 500, 200, 100, 0, 0, WhitePixel(m_dpy, screen));
        XStoreName(m_dpy, other, "window of the first desktop");
        XMapWindow(m_dpy, other);
        XSync(m_dpy, False);
        check(eventually([&] {
            auto s = wininfo(other);
            return s && s->map_state == "IsViewable";
        }, 10s), "a window of the first desktop is on screen");
        unsigned long const next = (*current + 1) % *count;
        tell_window_manager(m_dpy, DefaultRootWindow(m_dpy), "_NET_CURRENT_DESKTOP", long(next), CurrentTime);
        check(eventually([&] { return cardinal(m_dpy, DefaultRootWindow(m_dpy), "_NET_CURRENT_DESKTOP") == next; }, 10s),
            "the window manager switches to the next desktop");
        check(eventually([&] {
            auto s = wininfo(other);
            return s && s->map_state != "IsViewable";
        }, 10s), "the first desktop's window goes with it");
        auto card = wininfo(m_answer);
        check(card && card->map_state == "IsViewable", "the card stays on screen on the next desktop");
        tell_window_manager(m_dpy, DefaultRootWindow(m_dpy), "_NET_CURRENT_DESKTOP", long(*current), CurrentTime);
        eventually([&] { return cardinal(m_dpy, DefaultRootWindow(m_dpy), "_NET_CURRENT_DESKTOP") == current; }, 10s);
        XDestroyWindow(m_dpy, other);
        XSync(m_dpy, False);
    }

    // Kept above: a window of another application that the window manager activates and raises over the
    // card's place stays beneath the card.
    void kept_above()
    {
        if (!m_window_manager)
            return;
        int screen = DefaultScreen(m_dpy);
        int const wx = m_screen_width - 440 - 18;
        Window other = XCreateSimpleWindow(m_dpy, RootWindow(m_dpy, screen), wx - 100, 40, 400, 300, 0, 0, WhitePixel(m_dpy, screen));
        XStoreName(m_dpy, other, "window over the card's place");
        XSizeHints hints {};
        hints.flags = USPosition;
        hints.x = wx - 100;
        hints.y = 40;
        XSetWMNormalHints(m_dpy, other, &hints);
        XMapWindow(m_dpy, other);
        XSync(m_dpy, False);
        bool const active = eventually([&] {
            tell_window_manager(m_dpy, other, "_NET_ACTIVE_WINDOW", 2, CurrentTime);
            return eventually([&] { return cardinal(m_dpy, DefaultRootWindow(m_dpy), "_NET_ACTIVE_WINDOW", XA_WINDOW) == other; }, 2s);
        }, 20s);
        check(active, "the window manager activates the other window");
        // Bottom to top: the card's frame comes after the other window's.
        auto stacked_above = [&] {
            Window root = 0, parent = 0, *children = nullptr;
            unsigned n = 0;
            if (!XQueryTree(m_dpy, DefaultRootWindow(m_dpy), &root, &parent, &children, &n))
                return false;
            unsigned long const card = toplevel_of(m_dpy, m_answer), below = toplevel_of(m_dpy, other);
            int card_at = -1, other_at = -1;
            for (unsigned i = 0; i < n; ++i) {
                card_at = children[i] == card ? int(i) : card_at;
                other_at = children[i] == below ? int(i) : other_at;
            }
            if (children)
                XFree(children);
            return card_at > other_at && other_at >= 0;
        };
        check(eventually(stacked_above, 10s), "the card stays above an active window of another application");
        XDestroyWindow(m_dpy, other);
        XSync(m_dpy, False);
    }

    void wisp_mapping()
    {
        // A wisp that was never shown has no mapped window at all.
        auto visible = capture({ "xdotool", "search", "--onlyvisible", "--name", "^Orvenna wisp$" });
        check(visible.text.empty(), "the wisp is not mapped after start");
        // Away from the pointer, which would make it take clicks.
        move_pointer(20, 700);
        auto wisp = m_app.window("wisp");
        (void)wisp->set_position({ 0, 0 });
        overlays::show_no_focus(m_app, wisp);
        bool mapped = eventually([&] {
            m_wisp = find_window("Orvenna wisp");
            auto s = m_wisp ? wininfo(m_wisp) : std::nullopt;
            return s && s->map_state == "IsViewable";
        }, 10s);
        check(mapped, "the wisp maps when shown without focus");
        check(!within(m_dpy, focused_window(m_dpy), m_wisp), "showing the wisp does not give it the focus");
        auto hints = xprop(m_wisp, "WM_HINTS");
        check(hints.find("accepts input or input focus: False") != std::string::npos, "the wisp refuses the focus: " + hints);
        auto state = xprop(m_wisp, "_NET_WM_STATE");
        check(state.find("_NET_WM_STATE_ABOVE") != std::string::npos, "the wisp is kept above: " + state);
        check(eventually([&] { return input_rectangles(m_dpy, m_wisp) == 0; }, 5s), "the wisp lets clicks through");
        (void)wisp->hide();
        bool unmapped = eventually([&] {
            auto s = wininfo(m_wisp);
            return s && s->map_state == "IsUnMapped";
        }, 10s);
        check(unmapped, "the wisp unmaps when hidden");
    }

    void hover()
    {
        auto through = [&] { return input_rectangles(m_dpy, m_answer) == 0; };
        check(eventually(through, 5s), "the card lets clicks through while the pointer is elsewhere (empty input shape)");
        check(info()["answer"]["clickThrough"] == true, "the record says click-through");

        move_pointer(m_screen_width - 200, 100);
        bool taken = eventually([&] { return !through() && info()["answer"]["hovered"] == true; }, 5s);
        check(taken, "hovering the card switches click-through off");
        check(info()["answer"]["clickThrough"] == false, "the record follows the hover");
        check(window_under_pointer(m_dpy) == toplevel_of(m_dpy, m_answer), "the X server picks the card under the pointer");

        move_pointer(20, 700);
        check(eventually([&] { return through() && info()["answer"]["hovered"] == false; }, 5s),
            "leaving the card switches click-through back on");

        // A warp by another client moves the pointer without raw motion; the pointer tick notices.
        run_program({ "xdotool", "mousemove", std::to_string(m_screen_width - 100), "200" });
        check(eventually([&] { return !through(); }, 5s), "a warp onto the card is noticed without motion events");
        move_pointer(20, 700);
        eventually(through, 5s);
        check(journal_count(m_journal, "pointer_hover") == 1, "the first hover is journaled once");
        check(info()["monitorEvents"].get<std::uint64_t>() > 0, "the pointer monitor saw the movement");
    }

    // The card is smaller than its window: around the card (its margins on all four sides and below
    // it) the window neither counts as hovered nor takes a click, and the X server hands such a click to
    // whatever lies beneath. Without a compositor the window is also cut to the card.
    void card_bounds()
    {
        auto through = [&] { return input_rectangles(m_dpy, m_answer) == 0; };
        auto whole = [this] {
            auto p = m_state->overlays->parts.get("answer");
            return p.left <= 0 && p.top <= 0 && p.right >= 1 && p.bottom >= 1;
        };
        bool reported = eventually([&] { return !whole(); }, 15s);
        auto part = m_state->overlays->parts.get("answer");
        check(reported, "the page reports where the card is");
        int left = int(std::floor(440 * part.left)), right = int(std::ceil(440 * part.right));
        int top = int(std::floor(432 * part.top)), bottom = int(std::ceil(432 * part.bottom));
        check(left > 0 && top > 0 && right < 440 && bottom < 432, "the card lies inside its window with margins on every side");
        int wx = m_screen_width - 440 - 18, wy = 18;
        int x = wx + (left + right) / 2;

        move_pointer(x, wy + top + 40);
        bool taken = eventually([&] { return !through() && info()["answer"]["hovered"] == true; }, 5s);
        check(taken, "the card itself is hovered and takes clicks");
        auto is_card = [&](Extents const& e) { return e.x == left && e.y == top && e.x + e.width == right && e.y + e.height == bottom; };
        Extents input, visible;
        check(eventually([&] { return is_card(input = e2e::shape_box(m_dpy, m_answer, ShapeInput)); }, 5s),
            "the card's input region is the card: " + describe(input));
        check(eventually([&] { return is_card(visible = e2e::shape_box(m_dpy, m_answer, ShapeBounding)); }, 5s),
            "without a compositor the window is cut to the card: " + describe(visible));

        // From the card into each margin and below it.
        auto const margins = margin_spots(wx, wy, left, top, right, bottom);
        for (auto const& m : margins) {
            move_pointer(x, wy + top + 40);
            eventually([&] { return !through(); }, 5s);
            move_pointer(m.x, m.y);
            check(eventually([&] { return through() && info()["answer"]["hovered"] == false; }, 5s),
                std::string("the ") + m.name + " is not hovered and lets clicks through");
            check(window_under_pointer(m_dpy) != toplevel_of(m_dpy, m_answer),
                std::string("the X server does not give the card (or a frame around it) a click in the ") + m.name);
        }
        move_pointer(20, 700);
        eventually(through, 5s);
        pixels_beneath(wx, wy, left, top, right, bottom);
    }

    // The screen's colour at a point (the root window holds what every window shows).
    unsigned long pixel_at(int x, int y)
    {
        XImage* image = XGetImage(m_dpy, DefaultRootWindow(m_dpy), x, y, 1, 1, AllPlanes, ZPixmap);
        if (!image)
            return ~0ul;
        unsigned long p = XGetPixel(image, 0, 0) & 0xffffff;
        XDestroyImage(image);
        return p;
    }

    // A white window beneath the card: around the card and after the card shrinks, the screen shows that
    // window, never black nor an older frame of the card.
    void pixels_beneath(int wx, int wy, int left, int top, int right, int bottom)
    {
        int screen = DefaultScreen(m_dpy);
        Window under = XCreateSimpleWindow(m_dpy, RootWindow(m_dpy, screen), wx - 20, wy - 10, 480, 460, 0, 0, WhitePixel(m_dpy, screen));
        XSetWindowAttributes attributes {};
        attributes.override_redirect = True;
        XChangeWindowAttributes(m_dpy, under, CWOverrideRedirect, &attributes);
        XMapWindow(m_dpy, under);
        XLowerWindow(m_dpy, under);
        XSync(m_dpy, False);
        unsigned long const white = 0xffffff;
        int x = wx + (left + right) / 2;
        auto const around = margin_spots(wx, wy, left, top, right, bottom);
        check(eventually([&] { return pixel_at(wx - 10, wy + 100) == white; }, 5s), "the window beneath is on screen");
        for (auto const& spot : around)
            check(eventually([&] { return pixel_at(spot.x, spot.y) == white; }, 5s),
                std::string("the ") + spot.name + " shows the window beneath");
        check(eventually([&] { return pixel_at(x, wy + top + 40) != white; }, 5s), "the card itself is drawn over it");

        // The card gets shorter: where it was, the window beneath shows again.
        auto answer = m_app.window("answer");
        int const short_height = 120;
        (void)answer->eval("document.querySelector('.card').style.maxHeight='" + std::to_string(short_height) + "px'");
        bool shrank = eventually([&] { return std::ceil(432 * m_state->overlays->parts.get("answer").bottom) <= top + short_height + 1; }, 10s);
        check(shrank, "the page reports the shorter card");
        int old_part = wy + (top + short_height + bottom) / 2;
        check(eventually([&] { return pixel_at(x, old_part) == white; }, 5s), "where the taller card was, the window beneath shows");
        (void)answer->eval("document.querySelector('.card').style.maxHeight=''");
        eventually([&] { return std::ceil(432 * m_state->overlays->parts.get("answer").bottom) >= bottom - 1; }, 10s);
        XDestroyWindow(m_dpy, under);
        XSync(m_dpy, False);
    }

    // Pixels of the screen in a rectangle that are not this colour, leaving out the part `keep` covers.
    int other_pixels(Extents const& r, unsigned long colour, Extents const& keep = {})
    {
        XImage* image = XGetImage(m_dpy, DefaultRootWindow(m_dpy), r.x, r.y, unsigned(r.width), unsigned(r.height), AllPlanes, ZPixmap);
        if (!image)
            return -1;
        int n = 0;
        for (int y = 0; y < r.height; ++y) {
            for (int x = 0; x < r.width; ++x) {
                int sx = r.x + x, sy = r.y + y;
                if (sx >= keep.x && sx < keep.x + keep.width && sy >= keep.y && sy < keep.y + keep.height)
                    continue;
                n += (XGetPixel(image, x, y) & 0xffffff) != colour;
            }
        }
        XDestroyImage(image);
        return n;
    }

    // The wisp's window on screen, and the part of it that is drawn (its bounding shape); both empty
    // while it is not viewable or draws nothing.
    std::pair<Extents, Extents> wisp_on_screen()
    {
        XWindowAttributes a {};
        if (!XGetWindowAttributes(m_dpy, m_wisp, &a) || a.map_state != IsViewable)
            return {};
        int count = 0, ordering = 0;
        XRectangle* rects = XShapeGetRectangles(m_dpy, m_wisp, ShapeBounding, &count, &ordering);
        if (rects)
            XFree(rects);
        if (count == 0)
            return {};
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(m_dpy, m_wisp, DefaultRootWindow(m_dpy), 0, 0, &x, &y, &child);
        Extents drawn = e2e::shape_box(m_dpy, m_wisp, ShapeBounding);
        return { { x, y, a.width, a.height }, { x + drawn.x, y + drawn.y, drawn.width, drawn.height } };
    }

    // A notice from the wisp, painted over the white window beneath: only its one-line bubble is drawn,
    // and around it (its rounded corners, the rest of its window) the window beneath shows, not black.
    // Its window on screen (empty when it never showed).
    Extents wisp_notice(std::string const& text, std::chrono::milliseconds duration, unsigned long white)
    {
        wisp::show_hint(m_app, m_state, text, duration);
        Extents window, bubble;
        bool const shown = eventually([&] {
            std::tie(window, bubble) = wisp_on_screen();
            return bubble.width > 0 && bubble.width < 640 && bubble.height < 40 && other_pixels(bubble, white) > bubble.width * bubble.height / 2;
        }, 20s);
        check(shown, "the wisp's notice shows, drawn as its one-line bubble: " + describe(bubble) + " in " + describe(window));
        if (!shown)
            return {};
        Extents const corners[] = {
            { bubble.x, bubble.y, 1, 1 },
            { bubble.x + bubble.width - 1, bubble.y, 1, 1 },
            { bubble.x, bubble.y + bubble.height - 1, 1, 1 },
            { bubble.x + bubble.width - 1, bubble.y + bubble.height - 1, 1, 1 },
        };
        int left = -1;
        bool const around = eventually([&] {
            left = other_pixels(window, white, bubble);
            return left == 0 && std::all_of(std::begin(corners), std::end(corners), [&](Extents const& c) { return other_pixels(c, white) == 0; });
        }, 10s);
        check(around, "around the notice's bubble and at its rounded corners the window beneath shows: " + std::to_string(left)
                + " pixels of the window differ");
        return window;
    }

    // The wisp gets smaller: when the suggestion replaces its notice, only the suggestion's one line is
    // drawn, and where the bubble was the window beneath shows again (not black, not the old bubble);
    // when a notice's time is up, the whole of it goes. A white window lies beneath.
    void wisp_shrinks()
    {
        int screen = DefaultScreen(m_dpy);
        Extents const beneath { 40, 460, 860, 300 };
        Window under = XCreateSimpleWindow(m_dpy, RootWindow(m_dpy, screen), beneath.x, beneath.y, unsigned(beneath.width),
            unsigned(beneath.height), 0, 0, WhitePixel(m_dpy, screen));
        XSetWindowAttributes attributes {};
        attributes.override_redirect = True;
        XChangeWindowAttributes(m_dpy, under, CWOverrideRedirect, &attributes);
        XMapWindow(m_dpy, under);
        XLowerWindow(m_dpy, under);
        XSync(m_dpy, False);
        unsigned long const white = 0xffffff;
        check(eventually([&] { return other_pixels(beneath, white) == 0; }, 10s), "the white window beneath is on screen");
        // Notices come up at the pointer.
        move_pointer(beneath.x + 60, beneath.y + 40);

        Extents notice = wisp_notice("Think mode on — answers take a few seconds longer.", 60s, white);
        if (notice.width > 0) {
            auto const gen = m_state->wisp_gen.load();
            wisp::apply_suggestion(m_app, m_state, gen, std::chrono::steady_clock::now(), util::Result<std::string>(boost::system::in_place_value, "x = 1"));
            Extents window, line;
            bool const shrank = eventually([&] {
                std::tie(window, line) = wisp_on_screen();
                return line.width > 0 && line.width < 100 && line.height < 2 * 18;
            }, 20s);
            check(shrank, "the wisp shrinks to the suggestion's one line: " + describe(notice) + " before, " + describe(line) + " in "
                    + describe(window) + " after");
            int left = -1;
            check(eventually([&] { return (left = other_pixels(notice, white, line) + other_pixels(window, white, line)) == 0; }, 10s),
                "where the notice was and around the suggestion the window beneath shows: " + std::to_string(left) + " pixels differ");
        }
        wisp::hide(m_app, m_state);
        check(eventually([&] { return wisp_on_screen().first.width == 0; }, 10s), "the wisp goes when hidden");

        // A notice left to its timer.
        notice = wisp_notice("Think mode off — back to the fastest answers.", 10s, white);
        if (notice.width > 0) {
            check(eventually([&] { return wisp_on_screen().first.width == 0; }, 30s), "the notice goes when its time is up");
            int left = -1;
            check(eventually([&] { return (left = other_pixels(notice, white)) == 0; }, 10s),
                "where the notice was, the window beneath shows: " + std::to_string(left) + " pixels differ");
        }
        XDestroyWindow(m_dpy, under);
        XSync(m_dpy, False);
        move_pointer(20, 700);
    }

    void interactive_focus()
    {
        // Another application's window holds the focus first.
        int screen = DefaultScreen(m_dpy);
        Window other = XCreateSimpleWindow(m_dpy, RootWindow(m_dpy, screen), 40, 500, 200, 100, 0, 0, WhitePixel(m_dpy, screen));
        XStoreName(m_dpy, other, "other application");
        XMapWindow(m_dpy, other);
        XSync(m_dpy, False);
        eventually([&] {
            auto s = wininfo(other);
            return s && s->map_state == "IsViewable";
        }, 5s);
        // The user picks it: a window manager is asked, as a task bar would; without one, X is told.
        check(eventually([&] {
            if (m_window_manager)
                tell_window_manager(m_dpy, other, "_NET_ACTIVE_WINDOW", 2, CurrentTime);
            else
                XSetInputFocus(m_dpy, other, RevertToPointerRoot, CurrentTime);
            XSync(m_dpy, False);
            return eventually([&] { return focused_window(m_dpy) == other; }, 2s);
        }, 20s), "the other window has the focus");

        (void)m_app.call_on_main([this] { return overlays::cmd_set_answer_interactive(m_app, *m_state, true); }).get();
        check(eventually([&] { return within(m_dpy, focused_window(m_dpy), m_answer); }, 10s), "interactive mode gives the card the focus");
        if (m_window_manager)
            check(eventually([&] { return cardinal(m_dpy, DefaultRootWindow(m_dpy), "_NET_ACTIVE_WINDOW", XA_WINDOW) == m_answer; }, 10s),
                "the window manager names the card the active window");
        check(eventually([&] { return input_rectangles(m_dpy, m_answer) > 0; }, 5s), "an interactive card takes clicks with the pointer away");
        check(xprop(m_answer, "WM_HINTS").find("accepts input or input focus: True") != std::string::npos, "an interactive card accepts the focus");

        (void)m_app.call_on_main([this] { return overlays::cmd_set_answer_interactive(m_app, *m_state, false); }).get();
        check(eventually([&] { return focused_window(m_dpy) == other; }, 10s), "leaving interactive mode gives the focus back to the other window");
        if (m_window_manager)
            check(eventually([&] { return cardinal(m_dpy, DefaultRootWindow(m_dpy), "_NET_ACTIVE_WINDOW", XA_WINDOW) == other; }, 10s),
                "the window manager names the other window active again");
        check(eventually([&] { return input_rectangles(m_dpy, m_answer) == 0; }, 5s), "the card is click-through again");
        XDestroyWindow(m_dpy, other);
        XSync(m_dpy, False);
    }

    void toggling()
    {
        auto before = wininfo(m_answer);
        (void)m_app.call_on_main([this] { return overlays::cmd_toggle_answer(m_app, *m_state); }).get();
        check(eventually([&] {
            auto s = wininfo(m_answer);
            return s && s->map_state == "IsUnMapped";
        }, 5s), "toggling hides the card");
        check(info()["monitor"] == false, "the pointer monitor goes while the card is hidden");
        (void)m_app.call_on_main([this] { return overlays::cmd_toggle_answer(m_app, *m_state); }).get();
        bool back = eventually([&] {
            auto s = wininfo(m_answer);
            return s && before && s->map_state == "IsViewable" && s->x == before->x && s->y == before->y;
        }, 5s);
        auto after = wininfo(m_answer);
        check(back, "toggling again shows the card at the same place: (" + std::to_string(before ? before->x : -1) + ", "
                + std::to_string(before ? before->y : -1) + ") before, (" + std::to_string(after ? after->x : -1) + ", "
                + std::to_string(after ? after->y : -1) + ") " + (after ? after->map_state : "") + " after; record " + info().dump());
        check(info()["monitor"] == true, "the pointer monitor is back");
    }

    // Openbox told to put new windows under the pointer, as users set it, with the pointer on the card
    // (left to itself, it would open a window over the card), and to keep 40 pixels at the bottom
    // free, as a panel does: the work area shrinks.
    void place_under_pointer()
    {
        std::ifstream in("/etc/xdg/openbox/rc.xml");
        std::stringstream rc;
        rc << in.rdbuf();
        std::string text = rc.str();
        bool edited = true;
        for (auto [from, to] : { std::pair { "<policy>Smart</policy>", "<policy>UnderMouse</policy>" }, std::pair { "<bottom>0</bottom>", "<bottom>40</bottom>" } }) {
            auto at = text.find(from);
            edited = edited && at != std::string::npos;
            if (at != std::string::npos)
                text.replace(at, std::string(from).size(), to);
        }
        if (!check(edited, "openbox's own configuration names its placement policy and margins"))
            return;
        auto file = m_wm_config / "openbox" / "rc.xml";
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << text;
        run_program({ "openbox", "--reconfigure" });
        int const height = DisplayHeight(m_dpy, DefaultScreen(m_dpy));
        check(eventually([&] { return work_area(m_dpy).height == height - 40; }, 20s),
            "openbox takes its new configuration: the work area is " + work_area(m_dpy).text());
        auto card = wininfo(m_answer);
        if (card)
            move_pointer(card->x + 40, card->y + card->height / 2);
    }

    // The diagnostics window opens inside the work area, its frame included, and off the card, which
    // stays above every window and would hide its corner; on this short screen it is less tall than it
    // asks to be, never less than its minimum.
    void diagnostics_window()
    {
        // Only the openbox this run started is reconfigured.
        if (char const* wm = std::getenv("LUMENFOLD_E2E_WM"); m_window_manager && wm && *wm)
            place_under_pointer();
        auto opened = m_app.call_on_main([this] { return overlays::show_diag(m_app); }).get();
        check(bool(opened), "the diagnostics window opens");
        unsigned long diag = 0;
        check(eventually([&] {
            diag = find_window("Lumenfold diagnostics");
            auto s = diag ? wininfo(diag) : std::nullopt;
            return s && s->map_state == "IsViewable";
        }, 15s), "the diagnostics window is mapped");
        Box const work = work_area(m_dpy);
        std::optional<Box> outer, card;
        // The window manager frames and places it after it is mapped.
        bool placed = eventually([&] {
            outer = outer_box(m_dpy, diag);
            card = outer_box(m_dpy, m_answer);
            return outer && card && outer->inside(work) && !outer->overlaps(*card);
        }, 10s);
        check(placed, "the diagnostics window, " + (outer ? outer->text() : std::string("nowhere")) + ", lies inside the work area, "
                + work.text() + ", and off the card, " + (card ? card->text() : std::string("nowhere")));
        auto inner = wininfo(diag);
        check(inner && inner->width >= 480 && inner->height >= 520 && inner->width <= 640 && inner->height <= 780,
            "the diagnostics window keeps to its sizes: " + (inner ? std::to_string(inner->width) + " x " + std::to_string(inner->height) : "none"));
        (void)m_app.call_on_main([this] {
            if (auto w = m_app.window("diag"))
                (void)w->close();
        }).get();
    }

    void open_panel()
    {
        std::promise<std::optional<std::string>> picked;
        auto answer = picked.get_future();
        std::thread worker([&] { picked.set_value(legend::pick_legend_source(m_app, nullptr)); });
        unsigned long dialog = 0;
        bool shown = eventually([&] {
            dialog = find_window("Choose a file or folder");
            auto s = dialog ? wininfo(dialog) : std::nullopt;
            return s && s->map_state == "IsViewable";
        }, 15s);
        check(shown, "the open panel appears when asked from another thread");
        if (shown) {
            run_program({ "xdotool", "windowfocus", "--sync", std::to_string(dialog) });
            run_program({ "xdotool", "key", "--window", std::to_string(dialog), "Escape" });
            if (answer.wait_for(5s) != std::future_status::ready)
                run_program({ "xdotool", "key", "Escape" });
        }
        bool done = answer.wait_for(15s) == std::future_status::ready;
        check(done, "cancelling the open panel ends the wait");
        if (done)
            check(!answer.get().has_value(), "a cancelled panel chooses nothing");
        if (done)
            worker.join();
        else
            worker.detach();
    }

    Shell& m_app;
    state::SharedState m_state;
    std::filesystem::path m_journal;
    // Where the window manager looks for its own configuration first.
    std::filesystem::path m_wm_config;
    bool m_window_manager { false };
    ::Display* m_dpy { nullptr };
    unsigned long m_answer { 0 };
    unsigned long m_wisp { 0 };
};

}

int main()
{
    start_deadline(k_run_limit, "the overlays end-to-end check");
    // The window manager's own configuration folder, which a check fills in later; only it sees it.
    TempDir wm_config;
    char const* config_home = std::getenv("XDG_CONFIG_HOME");
    std::optional<std::string> saved = config_home ? std::optional<std::string>(config_home) : std::nullopt;
    setenv("XDG_CONFIG_HOME", wm_config.path().c_str(), 1);
    e2e::Display display;
    if (saved)
        setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
    TempDir temp;

    shell::ShellConfig config;
    config.web_data_dir = (temp.path() / "webdata").string();
    auto app = shell::make_gtk_shell(config);
    auto state = std::make_shared<state::AppState>();
    state->config.data_dir = temp.path();
    state->journal = journal::Journal::open(temp.path() / "session.jsonl");
    // The card's page asks for the health snapshot and the diagnostics' status as it loads.
    state->health = std::make_shared<health::Health>(temp.path() / "lumenfold.log");
    state->overlays = std::make_shared<overlays::Overlays>();
    state->diag = std::make_shared<diag::Recorder>();
    app->set_invoke_handler([&app, state](shell::Invoke const& call) { return commands::dispatch(*app, state, call); });

    // The overlay steps of the application's setup hook, in its order.
    app->set_setup([&](Shell& s) {
        platform::install(platform::make_native_services());
        auto answer = overlays::build_answer(s);
        if (!check(bool(answer), "the answer window builds")) {
            s.exit(1);
            return;
        }
        overlays::apply(s, *state, *answer);
        overlays::position_answer(s, *state, *answer);
        overlays::show_no_focus(s, *answer);
        overlays::apply(s, *state, *answer);
        auto wisp = overlays::build_wisp(s);
        if (!check(bool(wisp), "the wisp window builds")) {
            s.exit(1);
            return;
        }
        overlays::apply(s, *state, *wisp);
        (void)(*wisp)->hide();
        overlays::install_pointer_monitor(s, *state);
        overlays::start_pointer_tick(s, *state);
        overlays::apply_scale(s, *state, overlays::stored_scale(*state));
        overlays::deactivate_app(s);

        std::thread([&s, state, journal = temp.path() / "session.jsonl", &wm_config] {
            Driver(s, state, journal, wm_config.path()).run();
            s.exit(failures() ? 1 : 0);
        }).detach();
    });

    auto status = app->run();
    state->overlays->stop();
    overlays::remove_pointer_monitor(*app, *state);
    if (!status) {
        std::cerr << "overlays e2e: the shell did not run: " << status.error().message << std::endl;
        return 2;
    }
    if (failures() == 0)
        std::cerr << "overlays e2e: all checks passed" << std::endl;
    // Leave without destructors: GTK still holds its X connection, and a private Xvfb stopped under it
    // would make GDK end the process with status 1. The server follows us out on its own.
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(failures() ? 1 : *status);
}
