// Shrinking a full screenshot for the problem pin: a 2880x1800 picture that looks like a screen (a
// light page, lines of dark glyph-like strokes, a few coloured panels, a noisy picture), as the base64
// PNG text the capture helper prints, scaled to 1400 pixels on its longer side and encoded again.
// Goal: under 60 ms.
#include "answer/screen.hpp"
#include "platform/picture.hpp"
#include "test_support/pictures.hpp"

#include <benchmark/benchmark.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <random>
#include <string>

namespace {

std::string screenshot_base64(int width, int height)
{
    GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    gdk_pixbuf_fill(image, 0xf4f4f2ff);
    int const stride = gdk_pixbuf_get_rowstride(image);
    guchar* pixels = gdk_pixbuf_get_pixels(image);
    auto paint = [&](int x0, int y0, int w, int h, guchar r, guchar g, guchar b) {
        for (int y = y0; y < std::min(height, y0 + h); ++y) {
            for (int x = x0; x < std::min(width, x0 + w); ++x) {
                guchar* p = pixels + y * stride + x * 3;
                p[0] = r;
                p[1] = g;
                p[2] = b;
            }
        }
    };
    std::mt19937 random(42);
    // A side bar and a title bar.
    paint(0, 0, 420, height, 0x25, 0x28, 0x30);
    paint(0, 0, width, 60, 0xdd, 0xdd, 0xe2);
    // Lines of text: short strokes of glyph height with gaps between words.
    for (int line = 0; line * 36 + 100 < height - 40; ++line) {
        int x = 460 + int(random() % 80);
        int const end = 460 + int(random() % 2000) + 200;
        while (x < std::min(end, width - 40)) {
            int const word = 3 + int(random() % 9);
            for (int c = 0; c < word; ++c) {
                int const glyph = 8 + int(random() % 6);
                paint(x, line * 36 + 100 + int(random() % 4), glyph - 3, 14 + int(random() % 8), 0x20, 0x22, 0x28);
                x += glyph;
            }
            x += 12;
        }
    }
    // A picture in the page (a video tile or a photo): soft shapes with sensor noise, which is what
    // makes real screenshots large.
    for (int y = 900; y < std::min(height, 1700); ++y) {
        for (int x = 1500; x < std::min(width, 2800); ++x) {
            guchar* p = pixels + y * stride + x * 3;
            int const n = int(random() % 24);
            p[0] = guchar(std::clamp(90 + (x - 1500) / 9 + n, 0, 255));
            p[1] = guchar(std::clamp(60 + (y - 900) / 5 + n, 0, 255));
            p[2] = guchar(std::clamp(120 + ((x + y) % 300) / 4 + n, 0, 255));
        }
    }
    // Side-bar entries.
    for (int y = 100; y < height - 40; y += 44)
        paint(30, y, 180 + int(random() % 180), 18, 0xa0, 0xa8, 0xb8);

    return test_support::png_base64(image);
}

void BM_DownscaleScreenshot(benchmark::State& state)
{
    static std::string const shot = screenshot_base64(2880, 1800);
    std::size_t out = 0;
    for (auto _ : state) {
        // The application's downscale sends the picture unchanged when the shrink fails: here that is
        // an error, not a figure.
        auto small = platform::shrink_png(shot, llm::k_pin_max_side);
        if (!small || !*small) {
            state.SkipWithError(small ? "the picture was not shrunk" : ("the shrink failed: " + small.error().message).c_str());
            break;
        }
        out = (*small)->size();
        benchmark::DoNotOptimize(small);
    }
    state.counters["in_kb"] = double(shot.size()) / 1024.0;
    state.counters["out_kb"] = double(out) / 1024.0;
}
BENCHMARK(BM_DownscaleScreenshot)->Unit(benchmark::kMillisecond)->UseRealTime();

}
