// The wisp in the real application: lumenfold as a process on an accessible desktop (private session
// bus, AT-SPI, X) with the GTK test editor focused, against the fake relay executable on 127.0.0.1.
// ⌃⌥G is pressed with xdotool: the wisp window must map at the editor's caret (xwininfo against the
// caret the editor reports), the suggestion from the relay must reach it, and Escape must unmap it
// again while the editor keeps the focus. A picture of the display with the wisp is kept in the build
// folder.
#include "desktop.hpp"
#include "harness.hpp"
#include "screenshot.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <csignal>
#include <fstream>
#include <iostream>
#include <random>
#include <regex>

extern char** environ;

using e2e::base_env;
using e2e::random_hex;
using e2e::records_of;
using e2e::relay_get;

namespace {

namespace fs = std::filesystem;
using e2e::json;
using namespace std::chrono_literals;

constexpr char k_typed[] = "def add(a, b):\n    ";
constexpr char k_suggestion[] = "return a + b";
// The editor's WM_CLASS makes it the JetBrains profile.
constexpr char k_editor_name[] = "jetbrains-pycharm";
// AT-SPI reports whole pixels; the editor's own cursor rectangle may differ by its line spacing.
constexpr double k_tolerance = 3;

struct WinInfo {
    int x { -1 }, y { -1 }, width { -1 }, height { -1 };
    std::string map_state;
};

// The window titled exactly so ("-root": the root window), as xwininfo sees it.
std::optional<WinInfo> wininfo(fs::path const& scratch, std::string const& title)
{
    fs::path out = scratch / "xwininfo.txt";
    std::vector<std::string> argv { "xwininfo", "-name", title };
    if (title == "-root")
        argv.pop_back(), argv.back() = "-root";
    if (e2e::run_program_to(argv, out) != 0)
        return std::nullopt;
    std::string text = e2e::read_text(out);
    WinInfo info;
    auto number = [&](char const* key) {
        std::smatch m;
        std::regex re(std::string(key) + R"(:\s+(-?\d+))");
        return std::regex_search(text, m, re) ? std::stoi(m[1]) : -1;
    };
    info.x = number("Absolute upper-left X");
    info.y = number("Absolute upper-left Y");
    info.width = number("Width");
    info.height = number("Height");
    std::smatch m;
    if (std::regex_search(text, m, std::regex(R"(Map State:\s+(\w+))")))
        info.map_state = m[1];
    return info;
}

// The picture of the first "vision" request the relay received, decoded; null when there is none.
GdkPixbuf* sent_picture(json const& records)
{
    for (auto const& r : records.value("requests", json::array())) {
        if (r.value("lane", "") != "vision")
            continue;
        json body = json::parse(r.value("body", ""), nullptr, false);
        std::string url = body["messages"][1]["content"][1]["image_url"].value("url", "");
        std::string const prefix = "data:image/png;base64,";
        if (!url.starts_with(prefix))
            return nullptr;
        gsize size = 0;
        guchar* png = g_base64_decode(url.c_str() + prefix.size(), &size);
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        bool const read = gdk_pixbuf_loader_write(loader, png, size, nullptr) && gdk_pixbuf_loader_close(loader, nullptr);
        GdkPixbuf* picture = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
        if (picture)
            g_object_ref(picture);
        g_object_unref(loader);
        g_free(png);
        return picture;
    }
    return nullptr;
}

class WispE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() { desktop = new ax_desktop::Desktop(CARET_EDITOR_EXE, k_editor_name); }
    static void TearDownTestSuite()
    {
        delete desktop;
        desktop = nullptr;
    }

    static inline ax_desktop::Desktop* desktop = nullptr;
    e2e::TempDir tmp;
};

}

TEST_F(WispE2E, ControlOptionGShowsTheSuggestionAtTheCaretAndEscapeHidesIt)
{
    fs::path data = tmp.path() / "data";
    fs::path home = tmp.path() / "home";
    fs::create_directories(data);
    fs::create_directories(home);
    // Not a first start: the first one shows the tour, which takes the keyboard from the editor.
    std::ofstream(data / "settings.json") << "{}";
    std::string token = random_hex(16);
    json script { { "llm", { { "wisp", { { "text", k_suggestion } } }, { "*", { { "text", "An answer." } } } } } };
    std::ofstream(tmp.path() / "relay.json") << script.dump();

    e2e::Child relay({ FAKE_RELAY_EXE, "--port", "0", "--token", token, "--script", (tmp.path() / "relay.json").string() }, base_env(),
        tmp.path() / "relay.err");
    ASSERT_TRUE(relay.started());
    auto ready = relay.first_line(20s);
    ASSERT_TRUE(ready && ready->starts_with("listening on 127.0.0.1:")) << relay.err();
    std::string base = "http://" + ready->substr(std::string("listening on ").size());

    // The editor holds the text and the focus before the application starts.
    ASSERT_TRUE(desktop->type(k_typed));
    auto drawn = desktop->wait_report([](json const& r) { return r.value("text", "") == k_typed && r.value("focus", false); }, 30s);
    ASSERT_TRUE(drawn) << "the editor never showed the typed text with the focus";

    auto env = base_env();
    for (std::string kv : { "LUMENFOLD_DATA_DIR=" + data.string(), "HOME=" + home.string(), "LUMENFOLD_ENV=" + (tmp.path() / "none.env").string(),
             "PROXY_BASE=" + base, "PROXY_TOKEN=" + token, std::string("LUMENFOLD_DIAG=1") })
        env.push_back(kv);
    e2e::Child app({ LUMENFOLD_EXE }, env, tmp.path() / "lumenfold.err");
    ASSERT_TRUE(app.started());
    fs::path journal = data / "session.jsonl";

    // The shortcuts are registered once the summary line is out.
    ASSERT_TRUE(e2e::eventually([&] { return app.err().find("[lumenfold] models") != std::string::npos; }, 60s)) << app.err();

    // ⌃⌥G until the wisp anchors at the caret: a lookup of a newly targeted application, or one on a
    // loaded machine, may miss its 350 ms, and the trigger then falls back to the pointer.
    bool at_caret = false;
    auto const give_up = std::chrono::steady_clock::now() + 60s;
    while (!at_caret && std::chrono::steady_clock::now() < give_up) {
        std::size_t before = records_of(journal, "wisp_trigger").size();
        ASSERT_EQ(e2e::run_program({ "xdotool", "key", "ctrl+alt+g" }), 0);
        ASSERT_TRUE(e2e::eventually([&] { return records_of(journal, "wisp_trigger").size() > before; }, 20s)) << app.err();
        at_caret = records_of(journal, "wisp_trigger").back()["caret_ok"] == true;
    }
    ASSERT_TRUE(at_caret) << records_of(journal, "wisp_trigger").back().dump();
    auto trigger = records_of(journal, "wisp_trigger").back();
    EXPECT_NE(trigger["app"], "");
    EXPECT_EQ(trigger["language"], "python");
    EXPECT_EQ(trigger["before_len"], std::string(k_typed).size());

    // The window maps with its top-left corner on the caret.
    std::optional<WinInfo> shown;
    ASSERT_TRUE(e2e::eventually(
        [&] {
            shown = wininfo(tmp.path(), "Orvenna wisp");
            return shown && shown->map_state == "IsViewable";
        },
        20s));
    EXPECT_NEAR(shown->x, (*drawn)["x"].get<double>(), k_tolerance) << "drawn " << drawn->dump();
    EXPECT_NEAR(shown->y, (*drawn)["y"].get<double>(), k_tolerance) << "drawn " << drawn->dump();
    EXPECT_EQ(shown->width, 640);

    // The suggestion from the relay reaches the wisp.
    ASSERT_TRUE(e2e::eventually([&] { return !records_of(journal, "wisp_done").empty() || !records_of(journal, "wisp_failed").empty(); }, 30s))
        << app.err();
    ASSERT_TRUE(records_of(journal, "wisp_failed").empty()) << records_of(journal, "wisp_failed")[0].dump();
    EXPECT_EQ(records_of(journal, "wisp_done")[0]["chars"], std::string(k_suggestion).size());

    // The screen read for the suggestion sent a picture in which the wisp, shown before the read, is
    // only the uniform grey that covers our windows: none of its pixels reached the model. Its top band
    // is looked at, as the wisp may grow once the suggestion is in.
    GdkPixbuf* picture = sent_picture(json::parse(relay_get(base, "/_fake/records", token), nullptr, false));
    ASSERT_TRUE(picture) << "no picture reached the relay's vision lane";
    {
        auto root = wininfo(tmp.path(), "-root");
        ASSERT_TRUE(root && root->width > 0);
        int const screen_width = root->width;
        double const scale = double(gdk_pixbuf_get_width(picture)) / screen_width;
        int const stride = gdk_pixbuf_get_rowstride(picture);
        int const channels = gdk_pixbuf_get_n_channels(picture);
        guchar const* pixels = gdk_pixbuf_read_pixels(picture);
        // One pixel in from each edge: a shrunk picture blends the border with what lies beside it.
        int const x0 = int(std::ceil(shown->x * scale)) + 1, x1 = int((shown->x + shown->width) * scale) - 1;
        int const y0 = int(std::ceil(shown->y * scale)) + 1, y1 = int((shown->y + std::min(shown->height, 30)) * scale) - 1;
        int other = 0;
        for (int y = std::max(y0, 0); y < std::min(y1, gdk_pixbuf_get_height(picture)); ++y) {
            for (int x = std::max(x0, 0); x < std::min(x1, gdk_pixbuf_get_width(picture)); ++x) {
                guchar const* p = pixels + std::ptrdiff_t(y) * stride + std::ptrdiff_t(x) * channels;
                other += p[0] != 0x80 || p[1] != 0x80 || p[2] != 0x80;
            }
        }
        EXPECT_GT(x1 - x0, 100);
        EXPECT_EQ(other, 0) << "pixels of the wisp's area in the picture sent that are not the cover";
        g_object_unref(picture);
    }

    std::this_thread::sleep_for(1s); // the page paints the suggestion before the picture is taken
    fs::path shot = fs::path(SHOT_DIR) / "wisp.png";
    if (auto failed = e2e::save_screen_png(shot))
        std::cout << "no screenshot of the wisp: " << *failed << std::endl;
    else
        std::cout << "screenshot of the wisp: " << shot.string() << std::endl;

    // Our own accessible tree answers like the editor's, also after the lookups ran in the process (a
    // screen reader walking the desktop must not stall on us).
    auto [names, silent] = desktop->application_names(5s);
    EXPECT_EQ(silent, 0) << "applications that did not answer their name";
    EXPECT_GE(names.size(), 2u) << "the editor and the application";

    // The editor kept the focus all along; Escape hides the wisp.
    EXPECT_TRUE(desktop->wait_report([](json const& r) { return r.value("focus", false); }, 5s));
    ASSERT_EQ(e2e::run_program({ "xdotool", "key", "Escape" }), 0);
    EXPECT_TRUE(e2e::eventually(
        [&] {
            auto w = wininfo(tmp.path(), "Orvenna wisp");
            return w && w->map_state != "IsViewable";
        },
        20s));

    app.signal(SIGTERM);
    auto status = app.wait(20s);
    ASSERT_TRUE(status) << app.err();
    EXPECT_EQ(*status, 0) << app.err();
    relay.signal(SIGTERM);
    EXPECT_EQ(relay.wait(10s), 0);
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    e2e::start_deadline(std::chrono::seconds(280), "the wisp end-to-end run");
    return RUN_ALL_TESTS();
}
