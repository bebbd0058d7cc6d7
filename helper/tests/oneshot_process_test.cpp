// lumenfold-audio's command line and its one-shot modes as a process: the usage line, the permission
// line and the screenshot, against the test program's private daemon, and each with its own private
// display and folder.
#include "child.hpp"
#include "pulse_daemon.hpp"
#include "shared_pulse.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <png.h>

// Last: Xlib defines macros such as None and Status.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace std::chrono_literals;
using testsupport::EnvChanges;
using testsupport::RunResult;

// Builds argv as the helper's path followed by args, applies the environment changes and waits up
// to limit. A timeout is recorded as a non-fatal failure, and the result is still returned so the
// caller's own checks also run.
RunResult run_helper(std::vector<std::string> args, EnvChanges env, std::chrono::milliseconds limit = 30s)
{
    testsupport::ChildOptions options;
    options.argv = { LUMENFOLD_AUDIO_HELPER_PATH };
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = std::move(env);
    RunResult result = testsupport::run(std::move(options), limit);
    EXPECT_FALSE(result.timed_out) << "the helper did not end";
    return result;
}

// Copies each key of b over a, so b wins on duplicates. For example, merged(no_display_no_server,
// screen.env()) replaces the absent DISPLAY with the Xvfb display and keeps the unreachable
// PULSE_SERVER.
EnvChanges merged(EnvChanges a, const EnvChanges& b)
{
    for (const auto& [k, v] : b)
        a[k] = v;
    return a;
}

// Decodes the standard alphabet by shifting 6 bits per character into acc and emitting a byte
// whenever 8 or more are pending. Decoding stops at the first '=', and any other character outside
// the alphabet throws, including a trailing newline. For example, "TWE=" gives T=19, W=22, so
// acc=1238 with 12 bits; 1238>>4 is 77 ('M'), and after E the next byte is 0x61 ('a').
std::string base64_decode(const std::string& text)
{
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        return -1;
    };
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=')
            break;
        const int v = value(c);
        if (v < 0)
            throw std::runtime_error("not base64");
        // Bits shifted out past 32 were already emitted, and unsigned wraparound is defined, so a
        // long input never corrupts the low bits still pending.
        acc = acc << 6 | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>(acc >> bits & 0xff));
        }
    }
    return out;
}

// Packed 8-bit RGB, row-major, three bytes per pixel with no row padding, so pixel (x, y) starts
// at (y*width+x)*3. decode_png and Screen::read both fill this layout, so tests compare the
// vectors directly.
struct Rgb {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

// Uses libpng's simplified API. The header is read first, then the format is set to RGB so the
// library converts whatever the file holds. A row stride of 0 means packed rows. Both steps throw
// with libpng's message on failure.
Rgb decode_png(const std::string& bytes)
{
    png_image image {};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
        throw std::runtime_error(std::string("not a PNG: ") + image.message);
    // Must be set between begin and finish: PNG_IMAGE_SIZE reads it, so the buffer is sized for
    // three channels.
    image.format = PNG_FORMAT_RGB;
    Rgb out;
    out.width = static_cast<int>(image.width);
    out.height = static_cast<int>(image.height);
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr))
        throw std::runtime_error(std::string("bad PNG: ") + image.message);
    return out;
}

// Paints the root window with known colours and reads it back, independently of the helper.
class Screen {
public:
    // Opens a client connection to this object's own Xvfb; xvfb is declared before display, so it
    // is already running when the initialiser calls XOpenDisplay.
    Screen()
        : display(XOpenDisplay(xvfb.display().c_str()))
    {
        if (!display)
            throw std::runtime_error("cannot open " + xvfb.display());
    }
    ~Screen() { XCloseDisplay(display); }

    // Fills four non-overlapping rectangles on the root window: red at the top-left corner, a
    // green column beside it, a blue square below the red and a small white box near (310, 235).
    // The tests probe exactly those points. Colours are raw pixel values, which read splits back
    // as 0xRRGGBB.
    void paint()
    {
        const Window root = DefaultRootWindow(display);
        GC gc = XCreateGC(display, root, 0, nullptr);
        const struct {
            unsigned long colour;
            int x, y;
            unsigned w, h;
        } boxes[] = { { 0xff0000, 0, 0, 100, 60 }, { 0x00ff00, 100, 0, 60, 200 }, { 0x2040c0, 20, 80, 50, 50 }, { 0xffffff, 300, 230, 20, 10 } };
        for (const auto& b : boxes) {
            XSetForeground(display, gc, b.colour);
            XFillRectangle(display, root, gc, b.x, b.y, b.w, b.h);
        }
        XFreeGC(display, gc);
        // Waits until the server has drawn everything, so the helper, a separate client, cannot
        // capture before the boxes are there.
        XSync(display, False);
    }

    // Grabs the whole root window and splits each pixel into bits 16–23, 8–15 and 0–7 as R, G and
    // B. This gives the reference the helper's PNG must match byte for byte.
    Rgb read()
    {
        const int screen = DefaultScreen(display);
        Rgb out;
        out.width = DisplayWidth(display, screen);
        out.height = DisplayHeight(display, screen);
        XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, static_cast<unsigned>(out.width),
            static_cast<unsigned>(out.height), AllPlanes, ZPixmap);
        for (int y = 0; y < out.height; ++y) {
            for (int x = 0; x < out.width; ++x) {
                const unsigned long p = XGetPixel(image, x, y);
                out.pixels.push_back(static_cast<std::uint8_t>(p >> 16));
                out.pixels.push_back(static_cast<std::uint8_t>(p >> 8));
                out.pixels.push_back(static_cast<std::uint8_t>(p));
            }
        }
        XDestroyImage(image);
        return out;
    }

    // Points the helper at this Screen's display only; other variables are left to the caller.
    EnvChanges env() const { return { { "DISPLAY", xvfb.display() } }; }

private:
    testsupport::Xvfb xvfb;
    Display* display;
};

// Leaves the helper with no display and a sound server socket path that cannot exist, so every
// one-shot mode that needs either must fail.
const EnvChanges no_display_no_server = { { "DISPLAY", std::nullopt }, { "PULSE_SERVER", "unix:/nonexistent/lumenfold-test" } };

// Modes match exactly: case, surrounding whitespace and a trailing newline all make them unknown.
// An empty string argument is not the same as no argument. The usage line goes to stderr with
// status 2 and nothing goes to stdout.
TEST(HelperCommandLine, UnknownModesPrintTheUsageLineAndEndWithStatus2)
{
    for (const char* mode : { "Mix", "mix ", " mic", "MIC", "", "shot2", "--help", "permcheck\n" }) {
        const RunResult result = run_helper({ mode }, no_display_no_server);
        EXPECT_EQ(result.exit.code, 2) << "'" << mode << "'";
        EXPECT_EQ(result.err, "usage: lumenfold-audio [mix|mic|system]\n") << "'" << mode << "'";
        EXPECT_TRUE(result.out.empty()) << "'" << mode << "'";
    }
}

TEST(HelperCommandLine, NoArgumentMeansMix)
{
    // Without a sound server "mix" fails on the microphone first (status 3); "system" would give 5.
    const RunResult result = run_helper({}, no_display_no_server);
    EXPECT_EQ(result.exit.code, 3);
    // rfind(prefix, 0) only tries position 0, so this is a starts-with check on stderr.
    EXPECT_EQ(result.err.rfind("[helper] mic start failed: ", 0), 0u) << result.err;
    EXPECT_TRUE(result.out.empty());
}

// Each situation is run under both spellings, permcheck and perm, each expecting status 0 and one
// JSON line with the keys in a fixed order.
TEST(HelperPermissions, ReportTheLineForEachSituationAndNeverAsk)
{
    const testsupport::PulseOptions with_source {};
    const testsupport::PulseOptions no_source { .null_sink = false, .microphone = testsupport::Microphone::Absent };
    // The output's monitor, which such a server offers as its default source, is no microphone.
    const testsupport::PulseOptions monitor_only { .null_sink = true, .microphone = testsupport::Microphone::Absent };
    // Gives a working display for the cases that expect "screen": true.
    Screen screen;
    const struct {
        // The devices of the sound server the case talks to, if any.
        std::optional<testsupport::PulseOptions> server;
        EnvChanges env;
        const char* line;
    } cases[] = {
        { with_source, screen.env(), "{\"mic\":true,\"output\":true,\"screen\":true,\"soundServer\":true}\n" },
        { with_source, { { "DISPLAY", std::nullopt } }, "{\"mic\":true,\"output\":true,\"screen\":false,\"soundServer\":true}\n" },
        { std::nullopt, merged(no_display_no_server, screen.env()), "{\"mic\":false,\"output\":false,\"screen\":true,\"soundServer\":false}\n" },
        { no_source, { { "DISPLAY", ":999" } }, "{\"mic\":false,\"output\":false,\"screen\":false,\"soundServer\":true}\n" },
        // An output and no input: capture would hear the computer's sound, so the line says there is output.
        { monitor_only, screen.env(), "{\"mic\":false,\"output\":true,\"screen\":true,\"soundServer\":true}\n" },
        { std::nullopt, no_display_no_server, "{\"mic\":false,\"output\":false,\"screen\":false,\"soundServer\":false}\n" },
    };
    for (const auto& c : cases) {
        // With a server, the shared daemon is reset to the case's devices before running. Its
        // client environment comes first in the merge, so the case's own DISPLAY setting wins.
        // ":999" names a display no server here listens on.
        const EnvChanges env = c.server ? merged(testsupport::shared_pulse(*c.server).client_env(), c.env) : c.env;
        for (const char* mode : { "permcheck", "perm" }) {
            const RunResult result = run_helper({ mode }, env);
            EXPECT_EQ(result.exit.code, 0) << mode;
            EXPECT_EQ(result.out, c.line) << mode << ": " << result.err;
        }
    }
}

// The helper prints the PNG as one base64 line on stdout and writes the same bytes to the given
// path.
TEST(HelperScreenshot, PrintsThePngOfTheRootWindowAndLeavesItAtTheGivenPath)
{
    Screen screen;
    screen.paint();
    testsupport::TempDir folder;
    const std::string path = folder.path() + "/shot.png";

    const RunResult result = run_helper({ "shot", path }, screen.env());
    ASSERT_EQ(result.exit.code, 0) << result.err;
    ASSERT_FALSE(result.out.empty());
    EXPECT_EQ(result.out.back(), '\n');
    // The first newline being the last character proves the output is exactly one line.
    EXPECT_EQ(result.out.find('\n'), result.out.size() - 1) << "one line";
    // The newline is cut off before decoding because base64_decode throws on it.
    const std::string printed = base64_decode(result.out.substr(0, result.out.size() - 1));
    std::ifstream written(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), printed) << "the file at the path holds the printed bytes";

    const Rgb shot = decode_png(printed);
    const Rgb root = screen.read();
    ASSERT_EQ(shot.width, root.width);
    ASSERT_EQ(shot.height, root.height);
    // Exact equality needs a lossless 8-bit RGB image of the whole root window.
    EXPECT_TRUE(shot.pixels == root.pixels) << "the PNG holds the root window's pixels";
    // And the painted colours are where they were painted.
    auto at = [&](int x, int y) {
        const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(shot.width) + static_cast<std::size_t>(x)) * 3;
        return std::array<int, 3> { shot.pixels[i], shot.pixels[i + 1], shot.pixels[i + 2] };
    };
    EXPECT_EQ(at(5, 5), (std::array<int, 3> { 255, 0, 0 }));
    EXPECT_EQ(at(120, 150), (std::array<int, 3> { 0, 255, 0 }));
    EXPECT_EQ(at(30, 100), (std::array<int, 3> { 0x20, 0x40, 0xc0 }));
    EXPECT_EQ(at(310, 235), (std::array<int, 3> { 255, 255, 255 }));
}

// Regions are x,y,w,h and their pixels become 0x80 grey, clipped to the screen. For example,
// -5,230,40,100 covers x from -5 to 34, so columns 0–34, and rows from 230 to the bottom edge.
// This is the x < 35 && y >= 230 term in covered.
TEST(HelperScreenshot, CoveredRegionsAreGreyAndTheRestIsTheScreen)
{
    Screen screen;
    screen.paint();
    testsupport::TempDir folder;
    // One region over the red corner, one reaching past the screen's left and bottom edges.
    const RunResult result = run_helper({ "shot", folder.path() + "/shot.png", "0,0,20,10", "-5,230,40,100" }, screen.env());
    ASSERT_EQ(result.exit.code, 0) << result.err;
    const Rgb shot = decode_png(base64_decode(result.out.substr(0, result.out.size() - 1)));
    const Rgb root = screen.read();
    ASSERT_EQ(shot.width, root.width);
    ASSERT_EQ(shot.height, root.height);
    auto covered = [](int x, int y) { return (x < 20 && y < 10) || (x < 35 && y >= 230); };
    for (int y = 0; y < shot.height; ++y) {
        for (int x = 0; x < shot.width; ++x) {
            const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(shot.width) + static_cast<std::size_t>(x)) * 3;
            const std::array<int, 3> got { shot.pixels[i], shot.pixels[i + 1], shot.pixels[i + 2] };
            const std::array<int, 3> want = covered(x, y) ? std::array<int, 3> { 0x80, 0x80, 0x80 }
                                                          : std::array<int, 3> { root.pixels[i], root.pixels[i + 1], root.pixels[i + 2] };
            ASSERT_EQ(got, want) << x << "," << y;
        }
    }

    // Each malformed region, whether of the wrong count, zero width, not a number or empty, must
    // end with status 1, no output and no file at the path.
    for (const char* bad : { "1,2,3", "1,2,0,4", "a,2,3,4", "1,2,3,4,5", "" }) {
        const RunResult refused = run_helper({ "shot", folder.path() + "/refused.png", bad }, screen.env());
        EXPECT_EQ(refused.exit.code, 1) << bad;
        EXPECT_TRUE(refused.out.empty()) << bad;
        EXPECT_FALSE(std::filesystem::exists(folder.path() + "/refused.png")) << bad;
    }
}

// fit:N bounds the picture's longer side. With N half the screen's longer side, each output pixel
// is the mean of a 2x2 block, taken after the cover is applied.
TEST(HelperScreenshot, ASizeToFitInScalesThePictureByAveragingWithTheCoverApplied)
{
    Screen screen;
    screen.paint();
    testsupport::TempDir folder;
    const Rgb root = screen.read();
    const int longer = std::max(root.width, root.height);
    // Half the size: every pixel of the picture is the mean of a 2x2 block of the screen.
    const RunResult result = run_helper({ "shot", folder.path() + "/half.png", "0,0,20,10", "fit:" + std::to_string(longer / 2) }, screen.env());
    ASSERT_EQ(result.exit.code, 0) << result.err;
    const Rgb shot = decode_png(base64_decode(result.out.substr(0, result.out.size() - 1)));
    ASSERT_EQ(shot.width, root.width / 2);
    ASSERT_EQ(shot.height, root.height / 2);
    // Returns the grey of the cover inside 0,0,20,10 and the screen's own channel value elsewhere,
    // as the helper should see before scaling.
    auto screen_at = [&](int x, int y, int c) {
        return x < 20 && y < 10 ? 0x80 : int(root.pixels[(static_cast<std::size_t>(y) * static_cast<std::size_t>(root.width) + static_cast<std::size_t>(x)) * 3 + static_cast<std::size_t>(c)]);
    };
    for (int y = 0; y < shot.height; ++y) {
        for (int x = 0; x < shot.width; ++x) {
            for (int c = 0; c < 3; ++c) {
                const int sum = screen_at(2 * x, 2 * y, c) + screen_at(2 * x + 1, 2 * y, c) + screen_at(2 * x, 2 * y + 1, c) + screen_at(2 * x + 1, 2 * y + 1, c);
                // (sum+2)/4 rounds halves up. For example, a red-channel block of 255, 255, 0, 0
                // sums to 510, and 512/4 gives 128.
                ASSERT_EQ(shot.pixels[(static_cast<std::size_t>(y) * static_cast<std::size_t>(shot.width) + static_cast<std::size_t>(x)) * 3 + static_cast<std::size_t>(c)], (sum + 2) / 4)
                    << x << "," << y;
            }
        }
    }

    // A screen that already fits is taken as it is.
    const RunResult whole = run_helper({ "shot", folder.path() + "/whole.png", "fit:" + std::to_string(longer) }, screen.env());
    ASSERT_EQ(whole.exit.code, 0) << whole.err;
    EXPECT_TRUE(decode_png(base64_decode(whole.out.substr(0, whole.out.size() - 1))).pixels == root.pixels);

    // An empty, zero, negative or trailing-garbage size is refused with status 1 and no file.
    for (const char* bad : { "fit:", "fit:0", "fit:-3", "fit:12a" }) {
        const RunResult refused = run_helper({ "shot", folder.path() + "/refused.png", bad }, screen.env());
        EXPECT_EQ(refused.exit.code, 1) << bad;
        EXPECT_FALSE(std::filesystem::exists(folder.path() + "/refused.png")) << bad;
    }
}

// A directory as the path makes the helper write shot.png inside it.
TEST(HelperScreenshot, AFolderGivenAsThePathReceivesTheImage)
{
    Screen screen;
    screen.paint();
    testsupport::TempDir folder;
    const RunResult result = run_helper({ "shot", folder.path() }, screen.env());
    ASSERT_EQ(result.exit.code, 0) << result.err;
    EXPECT_EQ(decode_png(base64_decode(result.out.substr(0, result.out.size() - 1))).pixels, screen.read().pixels);
    EXPECT_TRUE(std::filesystem::is_regular_file(folder.path() + "/shot.png"));
}

TEST(HelperScreenshot, WithoutAPathTheImageGoesThroughAPrivateFolderThatIsRemoved)
{
    Screen screen;
    screen.paint();
    testsupport::TempDir tmp;
    // TMPDIR is pointed at an empty folder of the test's own, so anything the helper leaves behind
    // would show up there.
    const RunResult result = run_helper({ "shot" }, merged(screen.env(), { { "TMPDIR", tmp.path() } }));
    ASSERT_EQ(result.exit.code, 0) << result.err;
    const Rgb shot = decode_png(base64_decode(result.out.substr(0, result.out.size() - 1)));
    EXPECT_EQ(shot.pixels, screen.read().pixels);
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "nothing is left behind";
}

// Screen is created but not painted; it only supplies a display for the cases that have one.
TEST(HelperScreenshot, FailsWithStatus1WhenNoNewImageIsWritten)
{
    Screen screen;
    testsupport::TempDir folder;
    const std::string fresh = folder.path() + "/fresh.png";
    const std::string stale = folder.path() + "/stale.png";
    // A file already at the path, which the helper must refuse to overwrite.
    std::ofstream(stale) << "an older screenshot";

    const struct {
        const char* what;
        std::string path;
        EnvChanges env;
    } cases[] = {
        { "no display", fresh, no_display_no_server },
        { "a file already at the path", stale, screen.env() },
        { "a folder that does not exist", folder.path() + "/missing/shot.png", screen.env() },
    };
    for (const auto& c : cases) {
        const RunResult result = run_helper({ "shot", c.path }, c.env);
        EXPECT_EQ(result.exit.code, 1) << c.what;
        EXPECT_TRUE(result.out.empty()) << c.what;
        EXPECT_EQ(result.err.rfind("[helper] screenshot failed: ", 0), 0u) << c.what << ": " << result.err;
    }
    // Not even the no-display case may leave a partial file behind.
    EXPECT_FALSE(std::filesystem::exists(fresh));
    std::ifstream in(stale);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "an older screenshot") << "the older file is left alone";
}

}
