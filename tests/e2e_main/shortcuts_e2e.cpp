// The global shortcuts of the real lumenfold under X, pressed with xdotool (XTEST) as a user would,
// part of them with NumLock on: the card toggled, moved by a held arrow that stops on release and by
// a tap, the scale step, a held press-only shortcut that acts once, the session dialog and the fixture
// start. The application is judged from outside: its windows through Xlib and its journal.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

extern char** environ;

using e2e::base_env;
using e2e::records_of;

namespace {

namespace fs = std::filesystem;
using e2e::json;
using namespace std::chrono_literals;

bool keys(std::string const& action, std::string const& combination) { return e2e::run_program({ "xdotool", action, combination }) == 0; }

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
    }
    ~X()
    {
        if (m_dpy)
            XCloseDisplay(m_dpy);
    }
    explicit operator bool() const { return m_dpy != nullptr; }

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

    bool numlock_on()
    {
        XkbStateRec state;
        if (XkbGetState(m_dpy, XkbUseCoreKbd, &state) != Success)
            return false;
        unsigned mask = XkbKeysymToModifiers(m_dpy, XK_Num_Lock);
        return mask && (state.locked_mods & mask);
    }

private:
    ::Display* m_dpy;
};

}

TEST(ShortcutsE2E, TheRealKeysDriveTheRunningApplication)
{
    e2e::TempDir tmp;
    fs::path data = tmp.path() / "data";
    fs::path home = tmp.path() / "home";
    fs::create_directories(data);
    fs::create_directories(home);
    fs::path journal = data / "session.jsonl";

    auto env = base_env();
    for (std::string kv : { "LUMENFOLD_DATA_DIR=" + data.string(), "HOME=" + home.string(), "LUMENFOLD_ENV=" + (tmp.path() / "none.env").string(),
             // Nobody listens there: the fixture plays, its speech goes nowhere.
             std::string("PROXY_BASE=http://127.0.0.1:9"), "LUMENFOLD_FIXTURE=" + (fs::path(FIXTURES_DIR) / "mock_interview.wav").string() })
        env.push_back(kv);
    e2e::Child app({ LUMENFOLD_EXE }, env, tmp.path() / "lumenfold.err");
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(e2e::eventually([&] { return app.err().find("[lumenfold] models live=") != std::string::npos || app.wait(0ms); }, 60s));
    ASSERT_NE(app.err().find("[lumenfold] models live="), std::string::npos) << app.err();
    EXPECT_EQ(app.err().find("[hotkeys] registration failed"), std::string::npos) << app.err();

    X x;
    ASSERT_TRUE(x);
    ::Window card = 0;
    ASSERT_TRUE(e2e::eventually([&] { return (card = x.find_card()) != 0 && x.card(card).mapped; }, 30s)) << app.err();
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

    // ⌃⌥↓ held for a second: the card goes down well past one step, and stops when let go.
    Card top = now();
    ASSERT_TRUE(keys("keydown", "ctrl+alt+Down"));
    std::this_thread::sleep_for(1000ms);
    Card held = now();
    ASSERT_TRUE(keys("keyup", "ctrl+alt+Down"));
    // A loaded machine delivers fewer repeats than the timer asks for; three steps still prove the repeat.
    EXPECT_GE(held.y - top.y, 24 * 3) << "the held arrow repeats (moved " << held.y - top.y << ")";
    EXPECT_EQ(held.x, top.x);
    ASSERT_TRUE(e2e::eventually(settled, 5s));
    Card released = now();
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(now(), released) << "the card stops when the arrow is let go";

    // A tap of ⌃⌥← moves it one step.
    ASSERT_TRUE(keys("key", "ctrl+alt+Left"));
    EXPECT_TRUE(e2e::eventually([&] { return now().x == released.x - 24; }, 5s)) << "one tap, one step: " << now().x << " from " << released.x;
    ASSERT_TRUE(e2e::eventually(settled, 5s));
    EXPECT_EQ(now().x, released.x - 24);

    // ⌃⌥N held past the keyboard's auto-repeat: one new chat, not one per repeat.
    ASSERT_TRUE(keys("keydown", "ctrl+alt+n"));
    std::this_thread::sleep_for(1200ms);
    ASSERT_TRUE(keys("keyup", "ctrl+alt+n"));
    EXPECT_TRUE(e2e::eventually([&] { return !records_of(journal, "chat_new").empty(); }, 5s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(records_of(journal, "chat_new").size(), 1u) << "a held shortcut acts once";

    // NumLock off for the rest.
    ASSERT_TRUE(keys("key", "Num_Lock"));
    ASSERT_TRUE(e2e::eventually([&] { return !x.numlock_on(); }, 5s));

    // ⌃⌥L opens the session dialog, offering to start.
    ASSERT_TRUE(keys("key", "ctrl+alt+l"));
    EXPECT_TRUE(e2e::eventually([&] { return !records_of(journal, "session_prompt").empty(); }, 5s));
    EXPECT_EQ(records_of(journal, "session_prompt").at(0)["action"], "start");

    // ⌃⌥F plays the fixture.
    ASSERT_TRUE(keys("key", "ctrl+alt+f"));
    EXPECT_TRUE(e2e::eventually([&] { return !records_of(journal, "session_audio").empty(); }, 10s)) << app.err();
    EXPECT_EQ(records_of(journal, "session_audio").at(0)["source"], "fixture");

    app.signal(SIGTERM);
    auto status = app.wait(30s);
    ASSERT_TRUE(status) << app.err();
    EXPECT_EQ(*status, 0) << app.err();
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    e2e::start_deadline(std::chrono::seconds(200), "shortcuts end-to-end run");
    // Always a private display: the keys pressed here must not reach a desktop or another test's
    // application holding the same shortcuts.
    ::unsetenv("DISPLAY");
    e2e::Display display;
    return RUN_ALL_TESTS();
}
