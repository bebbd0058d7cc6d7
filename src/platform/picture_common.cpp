#include "platform/picture.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace platform {

namespace {

template<class T, void (*Free)(T*)>
struct GFree {
    void operator()(T* p) const { Free(p); }
};
void free_bytes(guchar* p) { g_free(p); }
void free_chars(gchar* p) { g_free(p); }
void unref_pixbuf(GdkPixbuf* p) { g_object_unref(p); }
using Bytes = std::unique_ptr<guchar, GFree<guchar, free_bytes>>;
using Chars = std::unique_ptr<gchar, GFree<gchar, free_chars>>;
using Pixbuf = std::unique_ptr<GdkPixbuf, GFree<GdkPixbuf, unref_pixbuf>>;

struct Rgb {
    int width = 0;
    int height = 0;
    std::vector<guchar> pixels; // rows top to bottom, 3 bytes a pixel, no padding
};

// Each pixel of the result is the mean of a 2x2 block (an odd last row or column is dropped).
Rgb halve(Rgb const& in)
{
    Rgb out { in.width / 2, in.height / 2, {} };
    out.pixels.resize(std::size_t(out.width) * std::size_t(out.height) * 3);
    std::size_t const stride = std::size_t(in.width) * 3;
    guchar* dst = out.pixels.data();
    for (int y = 0; y < out.height; ++y) {
        guchar const* top = in.pixels.data() + std::size_t(2 * y) * stride;
        guchar const* bottom = top + stride;
        for (int x = 0; x < out.width; ++x, top += 6, bottom += 6) {
            for (int c = 0; c < 3; ++c)
                *dst++ = guchar((top[c] + top[c + 3] + bottom[c] + bottom[c + 3] + 2) / 4);
        }
    }
    return out;
}

void append_png(png_structp png, png_bytep data, png_size_t length)
{
    auto* out = static_cast<std::vector<guchar>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// The fastest zlib level with the "up" filter: the picture is made for one request, and on screen
// content that is both quicker and shorter than no filter, and close to the slow default in length.
// Empty on failure.
std::vector<guchar> encode_png(guchar const* pixels, int width, int height, int stride)
{
    std::vector<guchar> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return {};
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        out.clear();
        return out;
    }
    png_set_write_fn(png, &out, append_png, nullptr);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
        PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y)
        png_write_row(png, const_cast<png_bytep>(pixels + std::size_t(y) * std::size_t(stride)));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

// libpng's simplified interface keeps its state in the image record; freeing twice is harmless.
struct PngImage {
    png_image image { .opaque = nullptr, .version = PNG_IMAGE_VERSION };
    PngImage() = default;
    PngImage(PngImage const&) = delete;
    PngImage& operator=(PngImage const&) = delete;
    ~PngImage() { png_image_free(&image); }
};

// A base64 PNG open for reading: the reader refers to the decoded bytes, which live as long as it does.
struct OpenedPng {
    Bytes bytes;
    PngImage in;
};

// Decodes the text and reads the picture's header: its size is known once this succeeds.
Result<> open_png(std::string const& base64_png, OpenedPng& png)
{
    gsize size = 0;
    png.bytes.reset(g_base64_decode(base64_png.c_str(), &size));
    if (!png.bytes || size == 0)
        return util::error("the screenshot is not base64 text");
    if (!png_image_begin_read_from_memory(&png.in.image, png.bytes.get(), size))
        return util::error(png.in.image.message[0] ? png.in.image.message : "the screenshot is not a PNG image");
    return {};
}

// The opened picture's pixels, as Rgb holds them.
Result<std::vector<guchar>> rgb_pixels(OpenedPng& png)
{
    png.in.image.format = PNG_FORMAT_RGB;
    std::vector<guchar> pixels(PNG_IMAGE_SIZE(png.in.image));
    if (!png_image_finish_read(&png.in.image, nullptr, pixels.data(), 0, nullptr))
        return util::error(png.in.image.message[0] ? png.in.image.message : "the screenshot's pixels could not be read");
    return pixels;
}

}

Result<std::optional<std::string>> shrink_png(std::string const& base64_png, int max_side)
{
    OpenedPng png;
    if (auto opened = open_png(base64_png, png); !opened)
        return opened.error();
    Rgb picture { int(png.in.image.width), int(png.in.image.height), {} };
    int const longer = std::max(picture.width, picture.height);
    if (longer <= max_side)
        return std::nullopt;
    auto pixels = rgb_pixels(png);
    if (!pixels)
        return pixels.error();
    picture.pixels = std::move(*pixels);

    double const scale = double(max_side) / double(longer);
    int const w = std::max(1, int(std::lround(picture.width * scale)));
    int const h = std::max(1, int(std::lround(picture.height * scale)));
    // Halving by averaging is cheap and leaves no pixel out; the bilinear step then has little left to do.
    while (picture.width / 2 >= w && picture.height / 2 >= h)
        picture = halve(picture);
    Pixbuf whole(gdk_pixbuf_new_from_data(picture.pixels.data(), GDK_COLORSPACE_RGB, FALSE, 8, picture.width, picture.height,
        picture.width * 3, nullptr, nullptr));
    Pixbuf small(whole ? gdk_pixbuf_scale_simple(whole.get(), w, h, GDK_INTERP_BILINEAR) : nullptr);
    if (!small)
        return util::error("scaling the screenshot failed");
    auto encoded_png = encode_png(gdk_pixbuf_read_pixels(small.get()), w, h, gdk_pixbuf_get_rowstride(small.get()));
    if (encoded_png.empty())
        return util::error("encoding the smaller picture failed");
    Chars encoded(g_base64_encode(encoded_png.data(), encoded_png.size()));
    if (!encoded)
        return util::error("encoding the smaller picture as base64 failed");
    std::string result(encoded.get());
    if (result.empty() || result.size() >= base64_png.size())
        return std::nullopt;
    return std::optional<std::string>(std::move(result));
}

std::optional<int> png_longer_side(std::string_view base64_png)
{
    // The signature and the IHDR chunk's length and type come first, then width and height: 24 bytes,
    // which are the first 32 characters of the text.
    constexpr std::size_t k_header_chars = 32;
    if (base64_png.size() < k_header_chars)
        return std::nullopt;
    gsize size = 0;
    Bytes header(g_base64_decode(std::string(base64_png.substr(0, k_header_chars)).c_str(), &size));
    static constexpr guchar k_start[] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R' };
    if (!header || size < 24 || std::memcmp(header.get(), k_start, sizeof k_start) != 0)
        return std::nullopt;
    auto word = [&](std::size_t at) {
        guchar const* p = header.get() + at;
        return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
    };
    std::uint32_t const longer = std::max(word(16), word(20));
    if (longer == 0 || longer > std::uint32_t(std::numeric_limits<int>::max()))
        return std::nullopt;
    return int(longer);
}

Result<> png_to_bmp(std::string const& base64_png, std::function<bool(std::string_view)> const& write)
{
    OpenedPng png;
    if (auto opened = open_png(base64_png, png); !opened)
        return opened.error();
    auto pixels = rgb_pixels(png);
    if (!pixels)
        return pixels.error();
    png.bytes.reset();
    int const width = int(png.in.image.width);
    int const height = int(png.in.image.height);
    Pixbuf picture(gdk_pixbuf_new_from_data(pixels->data(), GDK_COLORSPACE_RGB, FALSE, 8, width, height, width * 3, nullptr, nullptr));
    if (!picture)
        return util::error("the screenshot's pixels could not be held");

    auto piece = [](gchar const* bytes, gsize count, GError** error, gpointer data) -> gboolean {
        auto const& sink = *static_cast<std::function<bool(std::string_view)> const*>(data);
        if (sink(std::string_view(bytes, count)))
            return TRUE;
        int const e = errno;
        g_set_error_literal(error, G_FILE_ERROR, g_file_error_from_errno(e), g_strerror(e));
        return FALSE;
    };
    GError* failure = nullptr;
    auto* sink = const_cast<std::function<bool(std::string_view)>*>(&write);
    if (!gdk_pixbuf_save_to_callback(picture.get(), piece, sink, "bmp", &failure, nullptr)) {
        std::string why = failure && failure->message ? failure->message : "the picture could not be written as BMP";
        g_clear_error(&failure);
        return util::error(why);
    }
    return {};
}

}
