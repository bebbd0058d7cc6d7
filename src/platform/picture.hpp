// Screenshots as the capture helper hands them over (base64 PNG text) and their shrinking: decoded,
// scaled and encoded again in memory, so that nothing of the screen is written to disk. Plain functions
// of their input, callable from any thread; a shrink is blocking work (tens of milliseconds for a whole
// screen), which callers on the runtime give to its blocking pool.
#pragma once

#include "base/result.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

using util::Result;

// The picture scaled so that its longer side is at most max_side pixels, as base64 PNG text; nothing when
// it already fits or when the smaller picture's text would not be shorter. An error saying why when the
// text is not a base64 PNG or a step of the shrink fails.
Result<std::optional<std::string>> shrink_png(std::string const& base64_png, int max_side);
// The longer side in pixels of a base64 PNG text, read from its header alone; nothing when it is not one.
std::optional<int> png_longer_side(std::string_view base64_png);
// The picture of a base64 PNG text as a BMP file (24 bits a pixel), handed to `write` in pieces; `write`
// returns false with errno set to stop. An error saying why when the text is not a base64 PNG or the
// picture cannot be written.
Result<> png_to_bmp(std::string const& base64_png, std::function<bool(std::string_view)> const& write);

}
