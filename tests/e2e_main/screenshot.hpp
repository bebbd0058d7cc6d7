// A picture of the whole X display (the root window) saved as an 8-bit RGB PNG, read straight from the
// X server, so the end-to-end run needs no screenshot program.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace e2e {

// Nothing on success; otherwise what failed.
std::optional<std::string> save_screen_png(std::filesystem::path const& file);

}
