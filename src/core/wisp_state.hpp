// The wisp: the one-line code suggestion drawn at the caret of the focused application. Only its
// state record lives here so far; AppState holds it under a lock of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace wisp {

struct WispState {
    std::string suggestion;
    std::string typed;
    std::string anchor;
    std::string app;
    double font_size { 0 };
    double line_height { 0 };
    std::string font_family;
    std::optional<std::string> hint;
    std::uint64_t gen { 0 };
    double x { 0 };
    double y { 0 };
    bool visible { false };
    // The wisp sits at an accessibility caret (not at the pointer).
    bool ax_anchored { false };
    bool automatic { false };
};

}
