// The global shortcuts of the real lumenfold under X, pressed through XTEST as a user would, part of
// them with NumLock on: the card toggled, moved by a held arrow that stops on release and by a tap,
// two arrows let go in the order that ends X's grab first, the scale step, a held press-only shortcut
// that acts once, the session dialog and the fixture start; then a start with a layout whose letters
// are not Latin, and a run under a window manager, where the tour and the typed question must get the
// keyboard and give it back. With the pointer on the card, a notice keeps off it, with a window manager
// and without; with the pointer in the screen's corner, it stays on the screen. The application is judged from outside: its windows through Xlib, its
// journal and its diagnostics.
#include "harness.hpp"

#include <gtest/gtest.h>

// After gtest: Xlib defines macros gtest would trip over.
#include "shell/gtk/xkb_keys.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>

extern char** environ;

using e2e::base_env;
using e2e::records_of;

namespace {

namespace fs = std::filesystem;
using e2e::json;
using namespace std::chrono_literals;

bool keys(std::string const& action, std::string const& combination) { return e2e::run_program({ "xdotool", action, combination }) == 0; }

// What a window draws on screen: its place cut to its bounding shape; empty while it is not viewable
// or its shape holds nothing.
struct Drawn {
    int x { 0 };
    int y { 0 };
    int width { 0 };
    int height { 0 };
    bool empty() const { return width <= 0 || height <= 0; }
    bool intersects(Drawn const& o) const
    {
        return !empty() && !o.empty() && x < o.x + o.width && o.x < x + width && y < o.y + o.height && o.y < y + height;
    }
    std::string text() const { return std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" + std::to_string(y); }
};

// The card as the X server has it.
struct Card {
    int x { 0 };
    int y { 0 };
    unsigned width { 0 };
    bool mapped { false };
    bool operator==(Card const&) const = default;
};

class X {
public:
    X()
        : m_dpy(XOpenDisplay(nullptr))
    {
        // Windows come and go while the tree is walked: a window gone meanwhile is not a fault of the run.
        XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
    }
    ~X()
    {
        if (m_dpy)
            XCloseDisplay(m_dpy);
    }
    explicit operator bool() const { return m_dpy != nullptr; }
    ::Display* display() const { return m_dpy; }

    // The top-level window titled "Orvenna" (the answer card).
    ::Window find_card()
    {
        ::Window root = DefaultRootWindow(m_dpy), parent = 0, *children = nullptr;
        unsigned n = 0;
        ::Window found = 0;
        if (XQueryTree(m_dpy, root, &root, &parent, &children, &n)) {
            for (unsigned i = 0; i < n && !found; ++i) {
                char* name = nullptr;
                if (XFetchName(m_dpy, children[i], &name) && name) {
                    if (std::strcmp(name, "Orvenna") == 0)
                        found = children[i];
                    XFree(name);
                }
            }
            if (children)
                XFree(children);
        }
        return found;
    }

    Card card(::Window w)
    {
        Card c;
        XWindowAttributes a;
        if (!XGetWindowAttributes(m_dpy, w, &a))
            return c;
        ::Window child = 0;
        XTranslateCoordinates(m_dpy, w, DefaultRootWindow(m_dpy), 0, 0, &c.x, &c.y, &child);
        c.width = unsigned(a.width);
        c.mapped = a.map_state == IsViewable;
        return c;
    }

    // The key at an XKB key name ("AC01" is where a US keyboard has A), whatever the layout.
    KeyCode key_at(char const* name) { return shell::keycode_for_name(m_dpy, name); }

    // Keys pressed or let go in this order, as the keyboard would send them.
    void press(std::initializer_list<KeyCode> keys)
    {
        for (KeyCode k : keys)
            XTestFakeKeyEvent(m_dpy, k, True, CurrentTime);
        XSync(m_dpy, False);
    }
    void release(std::initializer_list<KeyCode> keys)
    {
        for (KeyCode k : keys)
            XTestFakeKeyEvent(m_dpy, k, False, CurrentTime);
        XSync(m_dpy, False);
    }
    // Pressed and let go in one go: the presses and releases reach the server together, so that a
    // loaded machine cannot hold the keys down between them for longer than the application's repeat
    // waits (it takes an arrow still down after 320 ms for a held one).
    void tap(std::initializer_list<KeyCode> keys)
    {
        for (KeyCode k : keys)
            XTestFakeKeyEvent(m_dpy, k, True, CurrentTime);
        for (auto it = std::rbegin(keys); it != std::rend(keys); ++it)
            XTestFakeKeyEvent(m_dpy, *it, False, CurrentTime);
        XSync(m_dpy, False);
    }

    // A key typed into a page: pressed and let go in two requests, as a keyboard does. A page can take
    // a press and its release that reach it together for no key at all.
    void type(KeyCode key)
    {
        XTestFakeKeyEvent(m_dpy, key, True, CurrentTime);
        XSync(m_dpy, False);
        XTestFakeKeyEvent(m_dpy, key, False, CurrentTime);
        XSync(m_dpy, False);
    }

    // A plain window of another application, mapped, taking key presses: where the keys go when ours
    // do not hold the keyboard.
    ::Window other_application()
    {
        ::Window w = XCreateSimpleWindow(m_dpy, DefaultRootWindow(m_dpy), 0, 300, 300, 200, 0, 0, 0xffffff);
        XStoreName(m_dpy, w, "Other application");
        XSelectInput(m_dpy, w, KeyPressMask);
        XMapWindow(m_dpy, w);
        XSync(m_dpy, False);
        return w;
    }
    // Asks the window manager to make the window active, as a click on it in a task bar would; without
    // one, gives it the input focus.
    void activate(::Window w)
    {
        if (!m_window_manager) {
            XSetInputFocus(m_dpy, w, RevertToPointerRoot, CurrentTime);
            XSync(m_dpy, False);
            return;
        }
        XEvent e {};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = XInternAtom(m_dpy, "_NET_ACTIVE_WINDOW", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = 2;
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(m_dpy, DefaultRootWindow(m_dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
        XSync(m_dpy, False);
    }

    // Presses of that key (any key: 0) that reached the window since the last look.
    int presses_on(::Window w, KeyCode key = 0)
    {
        int n = 0;
        XEvent e;
        while (XCheckTypedWindowEvent(m_dpy, w, KeyPress, &e))
            n += key == 0 || e.xkey.keycode == key;
        return n;
    }

    // The top-level window holding the keyboard: the one the window manager names active, or without
    // a window manager the child of the root that holds the X input focus.
    ::Window active()
    {
        if (!m_window_manager) {
            ::Window focus = 0;
            int revert = 0;
            XGetInputFocus(m_dpy, &focus, &revert);
            for (int depth = 0; focus > PointerRoot && depth < 64; ++depth) {
                ::Window root = 0, parent = 0, *children = nullptr;
                unsigned n = 0;
                if (!XQueryTree(m_dpy, focus, &root, &parent, &children, &n))
                    return 0;
                if (children)
                    XFree(children);
                if (parent == root)
                    return focus;
                focus = parent;
            }
            return 0;
        }
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        ::Window w = 0;
        if (XGetWindowProperty(m_dpy, DefaultRootWindow(m_dpy), XInternAtom(m_dpy, "_NET_ACTIVE_WINDOW", False), 0, 1, False, XA_WINDOW, &type,
                &format, &count, &after, &data)
                == Success
            && data && count == 1)
            w = reinterpret_cast<unsigned long*>(data)[0];
        if (data)
            XFree(data);
        return w;
    }

    // The window of that title at or below `top`, inside a window manager's frame too.
    ::Window client_of(::Window top, char const* title = "Orvenna") { return e2e::find_window(m_dpy, top, title); }
    ::Window find_card_anywhere() { return client_of(DefaultRootWindow(m_dpy)); }
    ::Window find_wisp() { return client_of(DefaultRootWindow(m_dpy), "Orvenna wisp"); }

    Drawn drawn(::Window w)
    {
        XWindowAttributes a {};
        if (!w || !XGetWindowAttributes(m_dpy, w, &a) || a.map_state != IsViewable)
            return {};
        auto const box = e2e::shape_box(m_dpy, w, ShapeBounding);
        Drawn d;
        if (box.width > 0 && box.height > 0) {
            ::Window child = 0;
            int rx = 0, ry = 0;
            XTranslateCoordinates(m_dpy, w, DefaultRootWindow(m_dpy), 0, 0, &rx, &ry, &child);
            d = { rx + box.x, ry + box.y, box.width, box.height };
        }
        return d;
    }
    // Rectangles of the window's input shape: none while it lets every click through.
    int input_rectangles(::Window w)
    {
        int count = 0, ordering = 0;
        XRectangle* rects = XShapeGetRectangles(m_dpy, w, ShapeInput, &count, &ordering);
        if (rects)
            XFree(rects);
        return count;
    }
    // Moves the pointer as a device does.
    void move_pointer(int x, int y)
    {
        XTestFakeMotionEvent(m_dpy, -1, x, y, CurrentTime);
        XSync(m_dpy, False);
    }

    bool numlock_on()
    {
        XkbStateRec state;
        if (XkbGetState(m_dpy, XkbUseCoreKbd, &state) != Success)
            return false;
        unsigned mask = XkbKeysymToModifiers(m_dpy, XK_Num_Lock);
        return mask && (state.locked_mods & mask);
    }

    // Whether a window manager runs: it names its check window on the root.
    void look_for_window_manager()
    {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        m_window_manager = XGetWindowProperty(m_dpy, DefaultRootWindow(m_dpy), XInternAtom(m_dpy, "_NET_SUPPORTING_WM_CHECK", False), 0, 1, False,
                               XA_WINDOW, &type, &format, &count, &after, &data)
                == Success
            && data && count == 1;
        if (data)
            XFree(data);
    }

private:
    ::Display* m_dpy;
    bool m_window_manager { false };
};

// ⌃⌥I: the typed question takes the keyboard from the other application, and what is typed goes to
// it; Escape closes it and the keyboard goes back. The form's field takes the focus a moment after
// the card does, and an Escape before that closes nothing, so Escape is pressed until the card lets go.
void typed_question_takes_the_keyboard_and_gives_it_back(X& x, ::Window card, ::Window other)
{
    KeyCode const ctrl = x.key_at("LCTL"), alt = x.key_at("LALT"), escape = x.key_at("ESC"), i = x.key_at("AD08"), q = x.key_at("AD01");
    ASSERT_TRUE(ctrl && alt && escape && i && q);
    ASSERT_TRUE(e2e::eventually(
        [&] {
            x.activate(other);
            return x.active() == other;
        },
        30s))
        << "the other application holds the keyboard";
    x.tap({ ctrl, alt, i });
    EXPECT_TRUE(e2e::eventually([&] { return x.active() == card; }, 30s)) << "⌃⌥I gives the card the keyboard";
    (void)x.presses_on(other);
    x.type(q);
    std::size_t escapes = 0;
    EXPECT_TRUE(e2e::eventually(
        [&] {
            if (x.active() == card) {
                x.type(escape);
                ++escapes;
            }
            return x.active() == other;
        },
        30s))
        << "closing the typed question gives the keyboard back; it is with "
        << (x.active() == card ? std::string("the card") : x.active() ? "window " + std::to_string(x.active()) : std::string("no window"))
        << " after " << escapes << " Escape taps";
    EXPECT_EQ(x.presses_on(other, q), 0) << "what was typed for the card went to the card";
}


// ⌃⌥T with the pointer resting on the card: its notice comes up at the pointer, yet from the first
// moment it draws anything until its time is up it stays off the card.
void notice_stays_off_the_card(X& x, ::Window card, std::function<std::size_t()> const& presses)
{
    KeyCode const ctrl = x.key_at("LCTL"), alt = x.key_at("LALT"), t = x.key_at("AD05");
    ASSERT_TRUE(ctrl && alt && t);
    Drawn shown;
    // The page has said where the card is once the window is cut narrower than itself.
    ASSERT_TRUE(e2e::eventually(
        [&] {
            shown = x.drawn(card);
            return !shown.empty() && shown.width < int(x.card(card).width);
        },
        30s))
        << "the card is drawn cut to its page's card: " << shown.text();
    x.move_pointer(shown.x + shown.width / 2, shown.y + shown.height / 2);
    ASSERT_TRUE(e2e::eventually([&] { return x.input_rectangles(card) > 0; }, 10s)) << "the pointer rests on the card";

    std::size_t const before = presses();
    x.tap({ ctrl, alt, t });
    auto tapped = std::chrono::steady_clock::now();
    Drawn over, card_then;
    bool seen = false;
    bool const gone = e2e::eventually(
        [&] {
            // A press can be lost while a loaded machine is still busy with the keys before it.
            if (!seen && presses() == before && std::chrono::steady_clock::now() - tapped > 10s) {
                x.tap({ ctrl, alt, t });
                tapped = std::chrono::steady_clock::now();
            }
            Drawn now = x.drawn(x.find_wisp());
            Drawn c = x.drawn(card);
            if (!now.empty()) {
                seen = true;
                if (now.intersects(c) && over.empty())
                    over = now, card_then = c;
            }
            return seen && now.empty();
        },
        60s);
    ::Window const wisp = x.find_wisp();
    XWindowAttributes a {};
    bool const mapped = wisp && XGetWindowAttributes(x.display(), wisp, &a) && a.map_state == IsViewable;
    EXPECT_TRUE(seen) << "⌃⌥T shows its notice; the wisp window is " << (wisp ? (mapped ? "mapped" : "not mapped") : "missing")
                      << " (" << a.width << "x" << a.height << "), shape " << x.drawn(wisp).text() << "; ⌃⌥T presses traced: " << presses() - before;
    EXPECT_TRUE(gone) << "the notice goes when its time is up";
    EXPECT_TRUE(over.empty()) << "the notice " << over.text() << " covered the card " << card_then.text();
}


// ⌃⌥T with the pointer in the screen's bottom-right corner: the notice that comes up at the pointer is
// drawn wholly on the screen, whatever it draws until its time is up.
void notice_stays_on_the_screen(X& x, std::function<std::size_t()> const& presses)
{
    KeyCode const ctrl = x.key_at("LCTL"), alt = x.key_at("LALT"), t = x.key_at("AD05");
    ASSERT_TRUE(ctrl && alt && t);
    int const width = DisplayWidth(x.display(), DefaultScreen(x.display()));
    int const height = DisplayHeight(x.display(), DefaultScreen(x.display()));
    x.move_pointer(width - 4, height - 4);

    std::size_t const before = presses();
    x.tap({ ctrl, alt, t });
    auto tapped = std::chrono::steady_clock::now();
    Drawn outside;
    bool seen = false;
    bool const gone = e2e::eventually(
        [&] {
            if (!seen && presses() == before && std::chrono::steady_clock::now() - tapped > 10s) {
                x.tap({ ctrl, alt, t });
                tapped = std::chrono::steady_clock::now();
            }
            Drawn now = x.drawn(x.find_wisp());
            if (!now.empty()) {
                seen = true;
                if (outside.empty() && (now.x < 0 || now.y < 0 || now.x + now.width > width || now.y + now.height > height))
                    outside = now;
            }
            return seen && now.empty();
        },
        60s);
    EXPECT_TRUE(seen) << "⌃⌥T shows its notice; ⌃⌥T presses traced: " << presses() - before;
    EXPECT_TRUE(gone) << "the notice goes when its time is up";
    EXPECT_TRUE(outside.empty()) << "the notice " << outside.text() << " lies outside the " << width << "x" << height << " screen";
}

}

// One run of the application with a fresh data folder, judged through its journal and diagnostics.
struct AppRun {
    e2e::TempDir tmp;
    fs::path data = tmp.path() / "data";
    fs::path journal = data / "session.jsonl";
    fs::path diag = data / "diag.jsonl";
    std::unique_ptr<e2e::Child> app;

    AppRun()
    {
        fs::path home = tmp.path() / "home";
        fs::create_directories(data);
        fs::create_directories(home);
        auto env = base_env();
        for (std::string kv : { "LUMENFOLD_DATA_DIR=" + data.string(), "HOME=" + home.string(), "LUMENFOLD_ENV=" + (tmp.path() / "none.env").string(),
                 std::string("LUMENFOLD_DIAG=1"),
                 // Nobody listens there: the fixture plays, its speech goes nowhere.
                 std::string("PROXY_BASE=http://127.0.0.1:9"), "LUMENFOLD_FIXTURE=" + (fs::path(FIXTURES_DIR) / "mock_interview.wav").string() })
            env.push_back(kv);
        app = std::make_unique<e2e::Child>(std::vector<std::string> { LUMENFOLD_EXE }, env, tmp.path() / "lumenfold.err");
    }
    std::string err() const { return app->err(); }
    bool ready()
    {
        return app->set_up(60s);
    }
    // The traced edges of one shortcut, by its key code ("ArrowRight"), down or up.
    std::size_t edges(std::string const& code, bool down)
    {
        std::size_t n = 0;
        for (auto const& r : records_of(diag, "hotkey"))
            n += r.value("down", !down) == down && r.value("shortcut", "").find(code) != std::string::npos;
        return n;
    }
    void stop()
    {
        app->signal(SIGTERM);
        auto status = app->wait(30s);
        ASSERT_TRUE(status) << err();
        EXPECT_EQ(*status, 0) << err();
    }
};

TEST(ShortcutsE2E, TheRealKeysDriveTheRunningApplication)
{
    AppRun run;
    auto& journal = run.journal;
    ASSERT_TRUE(run.ready()) << run.err();
    EXPECT_EQ(run.err().find("[hotkeys] registration failed"), std::string::npos) << run.err();

    X x;
    ASSERT_TRUE(x);
    ::Window card = 0;
    ASSERT_TRUE(e2e::eventually([&] { return (card = x.find_card()) != 0 && x.card(card).mapped; }, 30s)) << run.err();
    auto now = [&] { return x.card(card); };
    // The card has stopped moving when two looks a few repeat intervals apart agree.
    auto settled = [&] {
        Card before = now();
        std::this_thread::sleep_for(150ms);
        return now() == before;
    };

    // NumLock on for the first half.
    ASSERT_TRUE(keys("key", "Num_Lock"));
    ASSERT_TRUE(e2e::eventually([&] { return x.numlock_on(); }, 5s)) << "NumLock is on";

    // ⌃⌥A hides the card, a second press shows it again.
    ASSERT_TRUE(keys("key", "ctrl+alt+a"));
    EXPECT_TRUE(e2e::eventually([&] { return !now().mapped; }, 5s)) << "⌃⌥A hides the card";
    ASSERT_TRUE(keys("key", "ctrl+alt+a"));
    EXPECT_TRUE(e2e::eventually([&] { return now().mapped; }, 5s)) << "⌃⌥A shows it again";

    // ⌃⌥= grows the card by one step, keeping its right edge.
    Card small = now();
    ASSERT_TRUE(keys("key", "ctrl+alt+equal"));
    EXPECT_TRUE(e2e::eventually([&] { return !records_of(journal, "settings").empty(); }, 5s));
    EXPECT_TRUE(e2e::eventually([&] { return now().width > small.width; }, 5s)) << "⌃⌥= enlarges the card";
    EXPECT_EQ(records_of(journal, "settings").at(0)["scale"], 1.1);
    ASSERT_TRUE(e2e::eventually(settled, 5s));

    KeyCode const ctrl = x.key_at("LCTL"), alt = x.key_at("LALT"), down = x.key_at("DOWN"), left = x.key_at("LEFT");
    ASSERT_TRUE(ctrl && alt && down && left);
    // The card has taken the release of these arrows and moves no more than two steps after it: the one
    // that may have been under way, and on a loaded machine one asked for before the release that the X
    // server had not carried out when the release was traced.
    auto stops_after_release = [&](char const* what) {
        EXPECT_TRUE(e2e::eventually([&] { return run.edges("ArrowDown", false) >= run.edges("ArrowDown", true)
                                              && run.edges("ArrowLeft", false) >= run.edges("ArrowLeft", true); },
            10s))
            << what << ": every press has its release";
        Card at_release = now();
        EXPECT_TRUE(e2e::eventually(settled, 10s)) << what << ": the card stops";
        Card stopped = now();
        EXPECT_LE(std::abs(stopped.x - at_release.x) + std::abs(stopped.y - at_release.y), 2 * 24) << what << ": at most two steps after the release";
        return stopped;
    };

    // ⌃⌥↓ held: the card goes down past the first step (the repeat), and stops when let go.
    Card top = now();
    x.press({ ctrl, alt, down });
    EXPECT_TRUE(e2e::eventually([&] { return now().y - top.y >= 24 * 3; }, 10s)) << "the held arrow repeats (moved " << now().y - top.y << ")";
    x.release({ down, alt, ctrl });
    EXPECT_EQ(now().x, top.x);
    Card released = stops_after_release("one arrow");

    // ⌃⌥↓ held, ⌃⌥← pressed as well, then ↓ let go first: X ends its grab with ↓, so the release of ←
    // does not come to us as a key event. The card stops all the same, and the next ⌃⌥← is a new press.
    x.press({ ctrl, alt, down });
    EXPECT_TRUE(e2e::eventually([&] { return now().y > released.y; }, 10s));
    x.press({ left });
    EXPECT_TRUE(e2e::eventually([&] { return now().x < released.x; }, 10s)) << "the second arrow moves the card too";
    x.release({ down });
    x.release({ left, alt, ctrl });
    Card both = stops_after_release("two arrows, the first let go first");
    x.tap({ ctrl, alt, left });
    EXPECT_TRUE(e2e::eventually([&] { return now().x == both.x - 24; }, 10s)) << "the next press is not taken for a repeat: " << now().x << " from " << both.x;
    ASSERT_TRUE(e2e::eventually(settled, 10s));
    released = now();

    // A tap of ⌃⌥← moves it one step.
    x.tap({ ctrl, alt, left });
    EXPECT_TRUE(e2e::eventually([&] { return now().x == released.x - 24; }, 5s)) << "one tap, one step: " << now().x << " from " << released.x;
    ASSERT_TRUE(e2e::eventually(settled, 5s));
    EXPECT_EQ(now().x, released.x - 24);

    // ⌃⌥N held past the keyboard's auto-repeat: one new chat, not one per repeat.
    ASSERT_TRUE(keys("keydown", "ctrl+alt+n"));
    std::this_thread::sleep_for(1200ms);
    ASSERT_TRUE(keys("keyup", "ctrl+alt+n"));
    EXPECT_TRUE(e2e::eventually([&] { return !records_of(journal, "chat_new").empty() && run.edges("KeyN", false) == 1; }, 10s));
    EXPECT_EQ(run.edges("KeyN", true), 1u) << "the keyboard's repeats are not new presses";
    EXPECT_EQ(records_of(journal, "chat_new").size(), 1u) << "a held shortcut acts once";

    // NumLock off for the rest.
    ASSERT_TRUE(keys("key", "Num_Lock"));
    ASSERT_TRUE(e2e::eventually([&] { return !x.numlock_on(); }, 5s));

    // Without a window manager the typed question takes the X input focus and gives it back.
    typed_question_takes_the_keyboard_and_gives_it_back(x, card, x.other_application());

    notice_stays_off_the_card(x, card, [&] { return run.edges("KeyT", true); });
    notice_stays_on_the_screen(x, [&] { return run.edges("KeyT", true); });

    // ⌃⌥L opens the session dialog, offering to start.
    ASSERT_TRUE(keys("key", "ctrl+alt+l"));
    EXPECT_TRUE(e2e::eventually([&] { return !records_of(journal, "session_prompt").empty(); }, 5s));
    EXPECT_EQ(records_of(journal, "session_prompt").at(0)["action"], "start");

    // ⌃⌥F plays the fixture.
    ASSERT_TRUE(keys("key", "ctrl+alt+f"));
    EXPECT_TRUE(e2e::eventually([&] { return !records_of(journal, "session_audio").empty(); }, 10s)) << run.err();
    EXPECT_EQ(records_of(journal, "session_audio").at(0)["source"], "fixture");

    run.stop();
}

// The keyboard's layout for one test, set back to US when it ends.
struct Layout {
    explicit Layout(std::string const& name) { ok = e2e::run_program({ "setxkbmap", name }) == 0; }
    ~Layout() { (void)e2e::run_program({ "setxkbmap", "us" }); }
    bool ok { false };
};

TEST(ShortcutsE2E, KeysAreFoundByTheirPlaceWhateverTheLayout)
{
    // A layout whose letter keys type no Latin letter, from the start.
    Layout russian("ru");
    ASSERT_TRUE(russian.ok) << "setxkbmap ru";
    AppRun run;
    ASSERT_TRUE(run.ready()) << run.err();
    EXPECT_EQ(run.err().find("[hotkeys] registration failed"), std::string::npos) << run.err();

    X x;
    ASSERT_TRUE(x);
    ::Window card = 0;
    ASSERT_TRUE(e2e::eventually([&] { return (card = x.find_card()) != 0 && x.card(card).mapped; }, 30s)) << run.err();
    KeyCode const ctrl = x.key_at("LCTL"), alt = x.key_at("LALT"), a = x.key_at("AC01");
    ASSERT_TRUE(ctrl && alt && a);

    // ⌃⌥ and the key where A sits hides the card; after a layout change at run time it shows it again.
    x.tap({ ctrl, alt, a });
    EXPECT_TRUE(e2e::eventually([&] { return !x.card(card).mapped; }, 10s)) << "⌃⌥A by its place hides the card";
    ASSERT_EQ(e2e::run_program({ "setxkbmap", "us" }), 0);
    x.tap({ ctrl, alt, a });
    EXPECT_TRUE(e2e::eventually([&] { return x.card(card).mapped; }, 10s)) << "⌃⌥A still works after the layout changed";
    EXPECT_TRUE(e2e::eventually([&] { return run.edges("KeyA", true) == 2; }, 10s)) << "two presses traced";
    run.stop();
}

TEST(ShortcutsE2E, UnderAWindowManagerTheCardTakesTheKeyboardAndGivesItBack)
{
    e2e::TempDir wm_dir;
    auto wm = e2e::start_window_manager(wm_dir.path() / "openbox.err");
    ASSERT_TRUE(wm) << "openbox starts on the private display";

    X x;
    ASSERT_TRUE(x);
    x.look_for_window_manager();
    // The application the user works in.
    ::Window other = x.other_application();
    ASSERT_TRUE(e2e::eventually(
        [&] {
            x.activate(other);
            return x.active() == other;
        },
        30s))
        << "the other application is active";

    // A first start shows the tour, which takes the keyboard for its keys.
    AppRun run;
    ASSERT_TRUE(run.ready()) << run.err();
    ::Window card = 0;
    ASSERT_TRUE(e2e::eventually([&] { return (card = x.find_card_anywhere()) != 0 && x.card(card).mapped; }, 30s)) << run.err();
    EXPECT_TRUE(e2e::eventually([&] { return x.active() == card; }, 30s)) << "the card is active while the tour shows";
    KeyCode const escape = x.key_at("ESC"), q = x.key_at("AD01");
    ASSERT_TRUE(escape && q);

    // Escape reaches the tour and closes it; the other application is active again and gets the keys.
    (void)x.presses_on(other);
    x.type(escape);
    EXPECT_TRUE(e2e::eventually([&] { return x.active() == other; }, 30s)) << "Escape closes the tour and the focus goes back";
    x.type(q);
    EXPECT_TRUE(e2e::eventually([&] { return x.presses_on(other) > 0; }, 10s)) << "typing reaches the other application again";

    typed_question_takes_the_keyboard_and_gives_it_back(x, card, other);
    notice_stays_off_the_card(x, card, [&] { return run.edges("KeyT", true); });
    run.stop();
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    e2e::start_deadline(std::chrono::seconds(380), "shortcuts end-to-end run");
    // Always a private display: the keys pressed here must not reach a desktop or another test's
    // application holding the same shortcuts.
    ::unsetenv("DISPLAY");
    e2e::Display display;
    return RUN_ALL_TESTS();
}
