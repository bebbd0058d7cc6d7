// The real lumenfold under openbox, which draws no compositor: the X server shows what the card's
// window last painted, cut to the card's shape. Each time the card changes shape, what it shows must be
// its page's current frame. The page's frame is what the card paints when the X server asks it for the
// whole window again (an expose from outside); the card on screen before that must be the same picture.
// Openbox also draws a title bar over the diagnostics window: the report's screenshot covers our windows'
// pages, not their frames.
#include "harness.hpp"
#include "screenshot.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

// After gtest: Xlib defines macros gtest would trip over.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>

using e2e::base_env;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool key(std::string const& combination) { return e2e::run_program({ "xdotool", "key", combination }) == 0; }

// A window's bounding shape on screen, in root coordinates; empty while it is not viewable.
struct Drawn {
    int x { 0 }, y { 0 }, width { 0 }, height { 0 };
    bool empty() const { return width <= 0 || height <= 0; }
    bool operator==(Drawn const&) const = default;
    std::string text() const { return std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" + std::to_string(y); }
};

class X {
public:
    X()
        : m_dpy(XOpenDisplay(nullptr))
    {
        // Windows come and go while the tree is walked: a window gone meanwhile is not a fault of the run.
        XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
        // The display is the test's own. A key held down between two requests on a loaded machine can
        // outlast the auto-repeat delay and arrive twice: one press is one key here.
        if (m_dpy) {
            XAutoRepeatOff(m_dpy);
            XSync(m_dpy, False);
        }
    }
    ~X()
    {
        if (m_dpy)
            XCloseDisplay(m_dpy);
    }
    explicit operator bool() const { return m_dpy != nullptr; }

    // The window of that title, inside a window manager's frame too.
    ::Window find(char const* title) { return e2e::find_window(m_dpy, DefaultRootWindow(m_dpy), title); }

    Drawn drawn(::Window w)
    {
        XWindowAttributes a {};
        if (!w || !XGetWindowAttributes(m_dpy, w, &a) || a.map_state != IsViewable)
            return {};
        auto const box = e2e::shape_box(m_dpy, w, ShapeBounding);
        ::Window child = 0;
        int rx = 0, ry = 0;
        XTranslateCoordinates(m_dpy, w, DefaultRootWindow(m_dpy), 0, 0, &rx, &ry, &child);
        return { rx + box.x, ry + box.y, box.width, box.height };
    }

    bool viewable(::Window w)
    {
        XWindowAttributes a {};
        return w && XGetWindowAttributes(m_dpy, w, &a) && a.map_state == IsViewable;
    }

    int width(::Window w)
    {
        XWindowAttributes a {};
        return w && XGetWindowAttributes(m_dpy, w, &a) ? a.width : 0;
    }

    // The whole window, whatever its shape, in root coordinates; empty while it is not viewable.
    Drawn box(::Window w)
    {
        XWindowAttributes a {};
        if (!w || !XGetWindowAttributes(m_dpy, w, &a) || a.map_state != IsViewable)
            return {};
        ::Window child = 0;
        int rx = 0, ry = 0;
        XTranslateCoordinates(m_dpy, w, DefaultRootWindow(m_dpy), 0, 0, &rx, &ry, &child);
        return { rx, ry, a.width, a.height };
    }

    // The top-level window that holds `w`: the window manager's frame around it, or `w` itself.
    ::Window frame(::Window w)
    {
        for (;;) {
            ::Window root = 0, parent = 0, *children = nullptr;
            unsigned n = 0;
            if (!XQueryTree(m_dpy, w, &root, &parent, &children, &n))
                return w;
            if (children)
                XFree(children);
            if (!parent || parent == root)
                return w;
            w = parent;
        }
    }

    // The X server asks the window to paint all of itself again, as it does when a window above it goes.
    void expose(::Window w)
    {
        XClearArea(m_dpy, w, 0, 0, 0, 0, True);
        XFlush(m_dpy);
    }

    void move_pointer(int x, int y)
    {
        XWarpPointer(m_dpy, None, DefaultRootWindow(m_dpy), 0, 0, 0, 0, x, y);
        XFlush(m_dpy);
    }

    // The first button pressed and let go at that place, as a mouse does.
    void click(int x, int y)
    {
        XTestFakeMotionEvent(m_dpy, -1, x, y, CurrentTime);
        XTestFakeButtonEvent(m_dpy, 1, True, CurrentTime);
        XTestFakeButtonEvent(m_dpy, 1, False, CurrentTime);
        XSync(m_dpy, False);
    }

private:
    ::Display* m_dpy;
};

using Picture = std::vector<unsigned char>;

// What `look` sees once it has stopped changing: the same for a quiet spell. Nothing when it keeps
// changing, or sees nothing.
template<class T>
std::optional<T> settled(std::function<std::optional<T>()> const& look)
{
    std::optional<T> last;
    auto since = std::chrono::steady_clock::now(), looked = since - 1s;
    bool const quiet = e2e::eventually(
        [&] {
            auto now = std::chrono::steady_clock::now();
            if (now - looked < 100ms)
                return false;
            looked = now;
            auto seen = look();
            if (!seen || seen != last) {
                last = seen;
                since = now;
                return false;
            }
            return now - since >= 1000ms;
        },
        30s);
    return quiet ? last : std::nullopt;
}

std::optional<Picture> picture_when_settled(Drawn const& at)
{
    return settled<Picture>([&] { return e2e::read_screen_rgb(at.x, at.y, at.width, at.height); });
}

// Pixels of two pictures of the same size that differ more than a rounding would, and the first and
// last row they are on.
struct Difference {
    std::size_t pixels { 0 };
    int first_row { -1 }, last_row { -1 };
};
Difference compare(Picture const& a, Picture const& b, int width)
{
    Difference d;
    for (std::size_t i = 0; i + 2 < std::min(a.size(), b.size()); i += 3) {
        int delta = std::abs(a[i] - b[i]) + std::abs(a[i + 1] - b[i + 1]) + std::abs(a[i + 2] - b[i + 2]);
        if (delta > 24) {
            int row = int(i / 3 / std::size_t(width));
            if (d.pixels++ == 0)
                d.first_row = row;
            d.last_row = row;
        }
    }
    return d;
}

}

// One run of the application with a fresh data folder that has been used before (no tour), with the
// extra environment given.
struct AppRun {
    e2e::TempDir tmp;
    fs::path data = tmp.path() / "data";
    std::unique_ptr<e2e::Child> app;

    explicit AppRun(std::vector<std::string> const& extra = {})
    {
        fs::path home = tmp.path() / "home";
        fs::create_directories(data);
        fs::create_directories(home);
        std::ofstream(data / "settings.json") << "{}";
        auto env = base_env();
        for (std::string kv : { "LUMENFOLD_DATA_DIR=" + data.string(), "HOME=" + home.string(), "LUMENFOLD_ENV=" + (tmp.path() / "none.env").string(),
                 // Nobody listens there: the wisp's request fails at once and it says so.
                 std::string("PROXY_BASE=http://127.0.0.1:9"), "LUMENFOLD_FIXTURE=" + (fs::path(FIXTURES_DIR) / "mock_interview.wav").string() })
            env.push_back(kv);
        env.insert(env.end(), extra.begin(), extra.end());
        app = std::make_unique<e2e::Child>(std::vector<std::string> { LUMENFOLD_EXE }, env, tmp.path() / "lumenfold.err");
    }
    std::string err() const { return app->err(); }
    bool ready()
    {
        return app->set_up(60s);
    }
    void stop()
    {
        app->signal(SIGTERM);
        auto status = app->wait(30s);
        ASSERT_TRUE(status) << err();
        EXPECT_EQ(*status, 0) << err();
    }
};

// ⌃⌥G shows the wisp, Escape sends it away, ⌃⌥S opens the settings panel and the card grows to hold
// it: the card then shows the panel everywhere, not its earlier picture above the part it grew by. The
// order of the page's new frame and the new shape varies from run to run, so the sequence goes round a
// few times.
TEST(OpenboxE2E, TheCardShowsThePagesFrameAfterItsShapeChanges)
{
    AppRun run;
    ASSERT_TRUE(run.ready()) << run.err();
    X x;
    ASSERT_TRUE(x);
    ::Window card = 0;
    // The page has said where the card is once the window is cut narrower than itself.
    ASSERT_TRUE(e2e::eventually(
        [&] {
            card = x.find("Orvenna");
            Drawn d = x.drawn(card);
            return !d.empty() && d.width < x.width(card);
        },
        60s))
        << run.err();
    auto card_when_settled = [&] { return settled<Drawn>([&] { return std::optional(x.drawn(card)); }); };

    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto was = card_when_settled();
        ASSERT_TRUE(was && !was->empty()) << "the card keeps still";
        Drawn const closed = *was;
        // The pointer rests on the card, as when the user is about to use it.
        x.move_pointer(closed.x + closed.width / 2, closed.y + closed.height / 2);

        ASSERT_TRUE(key("ctrl+alt+g"));
        ASSERT_TRUE(e2e::eventually([&] { return !x.drawn(x.find("Orvenna wisp")).empty(); }, 20s)) << "⌃⌥G shows the wisp";
        ASSERT_TRUE(key("Escape"));
        ASSERT_TRUE(e2e::eventually([&] { return !x.viewable(x.find("Orvenna wisp")); }, 20s)) << "Escape sends the wisp away";

        ASSERT_TRUE(key("ctrl+alt+s"));
        auto grown = card_when_settled();
        ASSERT_TRUE(grown && grown->height > closed.height) << "⌃⌥S opens the settings panel and the card grows";
        Drawn const open = *grown;
        auto shown = picture_when_settled(open);
        ASSERT_TRUE(shown) << "the card settles";
        x.expose(card);
        auto page = picture_when_settled(open);
        ASSERT_TRUE(page) << "the card settles after the expose";
        auto d = compare(*shown, *page, open.width);
        // A few pixels may differ where something is animated; a stale frame differs over whole rows.
        EXPECT_LT(d.pixels, std::size_t(open.width * open.height / 100))
            << "the card " << open.text() << " showed another picture than its page, in rows " << d.first_row << " to " << d.last_row;

        ASSERT_TRUE(key("ctrl+alt+s"));
        ASSERT_TRUE(e2e::eventually([&] { return x.drawn(card).height < open.height; }, 20s)) << "⌃⌥S closes the panel again";
    }
    run.stop();
}

namespace {

constexpr unsigned k_cover_grey = 0x808080;

unsigned colour_at(GdkPixbuf* picture, int x, int y)
{
    guchar const* p = gdk_pixbuf_read_pixels(picture) + std::size_t(y) * std::size_t(gdk_pixbuf_get_rowstride(picture))
        + std::size_t(x) * std::size_t(gdk_pixbuf_get_n_channels(picture));
    return unsigned(p[0]) << 16 | unsigned(p[1]) << 8 | unsigned(p[2]);
}

// The rows of the box, inside the picture, where some pixel is not the cover's grey.
std::vector<int> rows_not_grey(GdkPixbuf* picture, Drawn const& box)
{
    std::vector<int> rows;
    for (int y = std::max(0, box.y); y < std::min(box.y + box.height, gdk_pixbuf_get_height(picture)); ++y) {
        for (int x = std::max(0, box.x); x < std::min(box.x + box.width, gdk_pixbuf_get_width(picture)); ++x) {
            if (colour_at(picture, x, y) != k_cover_grey) {
                rows.push_back(y);
                break;
            }
        }
    }
    return rows;
}

// The share of the box's pixels, inside the picture, that are the cover's grey.
double grey_share(GdkPixbuf* picture, Drawn const& box)
{
    std::size_t grey = 0, all = 0;
    for (int y = std::max(0, box.y); y < std::min(box.y + box.height, gdk_pixbuf_get_height(picture)); ++y) {
        for (int x = std::max(0, box.x); x < std::min(box.x + box.width, gdk_pixbuf_get_width(picture)); ++x) {
            ++all;
            grey += colour_at(picture, x, y) == k_cover_grey;
        }
    }
    return all ? double(grey) / double(all) : 0.0;
}

std::string rows_text(std::vector<int> const& rows)
{
    return rows.empty() ? "none" : std::to_string(rows.size()) + " rows, " + std::to_string(rows.front()) + " to " + std::to_string(rows.back());
}

std::optional<fs::path> report_screenshot(fs::path const& data)
{
    std::error_code ec;
    for (auto const& e : fs::directory_iterator(data / "reports", ec)) {
        if (e.path().extension() == ".zip") {
            auto folder = e.path();
            folder.replace_extension();
            if (fs::exists(folder / "screen.bmp"))
                return folder / "screen.bmp";
        }
    }
    return std::nullopt;
}

}

// ⌃⌥K opens the diagnostics window, which openbox frames with a title bar; its page's Save file writes a
// report with a screenshot. In that picture the card's and the diagnostics window's pages are the
// cover's grey to the last row, and the title bar above the page is left as it was: the log lines at the
// page's bottom may hold what the user typed.
TEST(OpenboxE2E, TheReportsScreenshotGreysEachWindowsPageExactly)
{
    // Recording on, as the diagnostics window's keyboard path below expects: its Send button takes focus.
    AppRun run({ "LUMENFOLD_DIAG=1" });
    ASSERT_TRUE(run.ready()) << run.err();
    X x;
    ASSERT_TRUE(x);
    ::Window card = 0;
    ASSERT_TRUE(e2e::eventually([&] { return !x.box(card = x.find("Orvenna")).empty(); }, 60s)) << run.err();

    ASSERT_TRUE(key("ctrl+alt+k"));
    ::Window diag = 0;
    ASSERT_TRUE(e2e::eventually([&] { return !x.box(diag = x.find("Lumenfold diagnostics")).empty(); }, 30s)) << "⌃⌥K opens the diagnostics window\n"
                                                                                                                 << run.err();
    auto page = settled<Drawn>([&] { return std::optional(x.box(diag)); });
    ASSERT_TRUE(page && !page->empty()) << "the diagnostics window keeps still";
    Drawn const framed = x.box(x.frame(diag));
    ASSERT_GT(page->y, framed.y) << "openbox draws a title bar above the diagnostics page " << page->text() << " (frame " << framed.text() << ")";
    ASSERT_TRUE(picture_when_settled(*page)) << "the diagnostics page has painted and keeps still";

    // Save file pressed by the keyboard from a known place: a click on the page's title leaves no field
    // focused, and the form's focus order from there is close, note, five ratings, seven tags, three
    // boxes, probe, send, save. The form comes with the recorder's status, which a loaded machine can
    // bring after the page has looked still: a round of keys that met no form is tried again.
    std::string const id = std::to_string(diag);
    Drawn const card_box = x.box(card);
    int const title_x = page->x + 24, title_y = page->y + 20;
    ASSERT_FALSE(title_x >= card_box.x && title_x < card_box.x + card_box.width && title_y >= card_box.y && title_y < card_box.y + card_box.height)
        << "the card " << card_box.text() << " leaves the diagnostics page's title free";
    auto const saving = [&] {
        std::error_code ec;
        return fs::exists(run.data / "reports", ec) && !fs::is_empty(run.data / "reports", ec);
    };
    for (int round = 0; round < 3 && !saving(); ++round) {
        e2e::run_program({ "xdotool", "windowactivate", "--sync", id });
        x.click(title_x, title_y);
        std::vector<std::string> keys { "xdotool", "key", "--delay", "30" };
        keys.insert(keys.end(), 20, "Tab");
        keys.push_back("Return");
        ASSERT_EQ(e2e::run_program(keys, 20s), 0);
        e2e::eventually(saving, 20s);
    }
    std::optional<fs::path> shot;
    // A loaded machine takes its time over the screenshot and the archive.
    ASSERT_TRUE(e2e::eventually([&] { return bool(shot = report_screenshot(run.data)); }, 90s)) << "Save file writes a report with screen.bmp\n" << run.err();

    GError* error = nullptr;
    GdkPixbuf* picture = nullptr;
    // The folder is filled while the archive is written: the picture may still be on its way.
    ASSERT_TRUE(e2e::eventually(
        [&] {
            g_clear_error(&error);
            picture = gdk_pixbuf_new_from_file(shot->c_str(), &error);
            return picture != nullptr;
        },
        10s))
        << "screen.bmp is a picture: " << (error ? error->message : "");
    std::unique_ptr<GdkPixbuf, decltype(&g_object_unref)> held(picture, &g_object_unref);

    EXPECT_EQ(rows_text(rows_not_grey(picture, card_box)), "none") << "rows of the card " << card_box.text() << " that are not all grey in the screenshot";
    EXPECT_EQ(rows_text(rows_not_grey(picture, *page)), "none") << "rows of the diagnostics page " << page->text() << " that are not all grey in the screenshot";
    Drawn const title { framed.x, framed.y, framed.width, page->y - framed.y };
    EXPECT_LT(grey_share(picture, title), 0.5) << "the title bar " << title.text() << " is left as it was";
    run.stop();
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    e2e::start_deadline(std::chrono::seconds(280), "openbox end-to-end run");
    // Always a private display: the keys pressed here must not reach a desktop or another test's
    // application holding the same shortcuts.
    ::unsetenv("DISPLAY");
    e2e::Display display;
    auto wm = e2e::start_window_manager("/dev/null");
    if (!wm) {
        std::cerr << "openbox did not start on the private display" << std::endl;
        return 1;
    }
    return RUN_ALL_TESTS();
}
