// Pictures for the tests and benchmarks of the screen readings: a gdk-pixbuf image as base64 PNG text,
// the way the capture helper prints a screenshot. Needs gdk-pixbuf.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <random>
#include <string>

namespace test_support {

// The image as base64 PNG text; takes the image. Empty when it cannot be encoded.
inline std::string png_base64(GdkPixbuf* image)
{
    gchar* buffer = nullptr;
    gsize length = 0;
    std::string out;
    if (gdk_pixbuf_save_to_buffer(image, &buffer, &length, "png", nullptr, nullptr)) {
        gchar* encoded = g_base64_encode(reinterpret_cast<guchar const*>(buffer), length);
        out = encoded;
        g_free(encoded);
    }
    g_free(buffer);
    g_object_unref(image);
    return out;
}

// A photo-like picture of the given size: soft shapes with some noise, so that a shrunk copy is
// clearly shorter, as it is for a real screen.
inline std::string photo_png_base64(int width, int height)
{
    GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    int const stride = gdk_pixbuf_get_rowstride(image);
    guchar* pixels = gdk_pixbuf_get_pixels(image);
    std::mt19937 noise(7);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            guchar* p = pixels + y * stride + x * 3;
            int const n = int(noise() % 24);
            p[0] = guchar(x / 9 + n);
            p[1] = guchar(y / 4 + n);
            p[2] = guchar((x + y) / 12 + n);
        }
    }
    return png_base64(image);
}

}
