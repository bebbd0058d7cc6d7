// A picture of the whole X display (the root window) saved as an 8-bit RGB PNG, read straight from the
// X server, so the end-to-end run needs no screenshot program.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// Nothing on success; otherwise what failed.
std::optional<std::string> save_screen_png(std::filesystem::path const& file);

// The pixels of a part of the display as 8-bit RGB triples, row by row; nullopt when it cannot be read
// (no display, or a rectangle outside the screen).
std::optional<std::vector<unsigned char>> read_screen_rgb(int x, int y, int width, int height);

}
