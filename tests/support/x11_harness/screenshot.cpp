/*
 * Reads the pixels of the X root window with XGetImage and turns each pixel into 8-bit red, green
 * and blue bytes through the image's own colour masks. save_screen_png then hands those bytes to
 * libpng to write a file, while read_screen_rgb returns them for a rectangle. Each call opens its
 * own connection to the display named by DISPLAY and closes it before returning. Failures come
 * back as a message or as nullopt; neither function throws.
 */
#include "screenshot.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <memory>
#include <vector>

namespace e2e {

namespace {

// The position and width of a colour mask, to scale its channel to 8 bits.
struct Channel {
    // Kept unshifted, so it can be applied to a raw pixel before shifting.
    unsigned long mask;
    int shift { 0 };
    int bits { 0 };

    // The shift is the number of zero bits below the mask and the width is the run of ones above
    // them. For example, 0xF800 gives shift 11 and bits 5.
    explicit Channel(unsigned long m)
        : mask(m)
    {
        while (m && !(m & 1)) {
            m >>= 1;
            ++shift;
        }
        // Only the first run of ones is counted.
        while (m & 1) {
            m >>= 1;
            ++bits;
        }
    }
    png_byte of(unsigned long pixel) const
    {
        // A zero mask leaves bits at 0; returning 0 here also avoids dividing by zero below.
        if (bits == 0)
            return 0;
        // This rescales the channel to 0..255. With mask 0xF800 a value of 31 becomes 31*255/31 =
        // 255, and 16 becomes 16*255/31 = 131.
        unsigned long v = (pixel & mask) >> shift;
        unsigned long top = (1ul << bits) - 1;
        return png_byte(v * 255 / top);
    }
};

// Expects rgb to hold width*height*3 bytes, row after row. The unique_ptr closes the file on every
// return, including the error returns.
std::optional<std::string> write_png(std::filesystem::path const& file, int width, int height, std::vector<png_byte> const& rgb)
{
    std::unique_ptr<FILE, int (*)(FILE*)> out(std::fopen(file.c_str(), "wb"), &std::fclose);
    if (!out)
        return "cannot create " + file.string();
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return std::string("libpng could not start");
    }
    // libpng jumps back here when any later call fails, so this must be set before the first write
    // call.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return std::string("libpng failed while writing ") + file.string();
    }
    png_init_io(png, out.get());
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
        PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y)
        png_write_row(png, rgb.data() + std::size_t(y) * std::size_t(width) * 3);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::nullopt;
}

}

std::optional<std::string> save_screen_png(std::filesystem::path const& file)
{
    ::Display* display = XOpenDisplay(nullptr);
    if (!display)
        return std::string("cannot open the X display");
    ::Window root = DefaultRootWindow(display);
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(display, root, &attrs)) {
        XCloseDisplay(display);
        return std::string("cannot read the root window's size");
    }
    // Reads the whole root window at its full depth (AllPlanes) in ZPixmap form, so XGetPixel
    // gives one value per pixel.
    XImage* image = XGetImage(display, root, 0, 0, unsigned(attrs.width), unsigned(attrs.height), AllPlanes, ZPixmap);
    if (!image) {
        XCloseDisplay(display);
        return std::string("XGetImage failed on the root window");
    }
    Channel red(image->red_mask), green(image->green_mask), blue(image->blue_mask);
    // The bytes are filled in the order PNG rows expect: left to right, top to bottom.
    std::vector<png_byte> rgb(std::size_t(attrs.width) * std::size_t(attrs.height) * 3);
    std::size_t i = 0;
    for (int y = 0; y < attrs.height; ++y) {
        for (int x = 0; x < attrs.width; ++x) {
            unsigned long pixel = XGetPixel(image, x, y);
            rgb[i++] = red.of(pixel);
            rgb[i++] = green.of(pixel);
            rgb[i++] = blue.of(pixel);
        }
    }
    int width = attrs.width, height = attrs.height;
    // The display is closed before the file is written, so it is not held open while libpng works.
    XDestroyImage(image);
    XCloseDisplay(display);
    return write_png(file, width, height, rgb);
}

std::optional<std::vector<unsigned char>> read_screen_rgb(int x, int y, int width, int height)
{
    // Bad arguments are refused before any connection to the display is made.
    if (x < 0 || y < 0 || width <= 0 || height <= 0)
        return std::nullopt;
    ::Display* display = XOpenDisplay(nullptr);
    if (!display)
        return std::nullopt;
    // A rectangle reaching past the screen would be an X protocol error, which ends the process.
    ::Window root = DefaultRootWindow(display);
    XWindowAttributes attrs;
    // For example, on a screen 1920 wide, x 1900 with width 30 reaches 1930 and is refused.
    if (!XGetWindowAttributes(display, root, &attrs) || x + width > attrs.width || y + height > attrs.height) {
        XCloseDisplay(display);
        return std::nullopt;
    }
    XImage* image = XGetImage(display, root, x, y, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
    if (!image) {
        XCloseDisplay(display);
        return std::nullopt;
    }
    Channel red(image->red_mask), green(image->green_mask), blue(image->blue_mask);
    std::vector<unsigned char> rgb(std::size_t(width) * std::size_t(height) * 3);
    std::size_t i = 0;
    // The result is row-major: the pixel at (col, row) starts at byte (row*width + col)*3.
    for (int row = 0; row < height; ++row) {
        for (int col = 0; col < width; ++col) {
            unsigned long pixel = XGetPixel(image, col, row);
            rgb[i++] = red.of(pixel);
            rgb[i++] = green.of(pixel);
            rgb[i++] = blue.of(pixel);
        }
    }
    XDestroyImage(image);
    XCloseDisplay(display);
    return rgb;
}

}
