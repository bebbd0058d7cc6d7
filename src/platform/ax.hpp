// The record of one caret lookup, shared by the lookup (src/ax), diagnostics and the state reports,
// and the trust check they all report. The lookup itself, its worker thread and the application
// profiles live in the ax feature folder; this header is what the lower layers may see of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ax {

// An application kind the wisp draws code for: how to draw it and which language to assume.
struct Profile {
    std::string key;
    std::string name;
    std::string font_family;
    std::string language;
};

// The result of one caret lookup; plain values only. Positions and sizes are global screen points
// (origin at the top left of the primary monitor, y downwards).
struct CaretSnapshot {
    bool ok { false };
    std::optional<std::string> reason;
    // How the bounds were found when the text-marker route or the ancestor walk ran.
    std::optional<std::string> marker;
    double x { 0 };
    double y { 0 };
    double width { 0 };
    double height { 0 };
    double font_size { 13 };
    std::string app;
    std::string bundle_id;
    std::string role;
    std::optional<Profile> profile;
    std::string language;
    std::string context_before;
    std::string context_after;
    std::uint64_t caret_loc { 0 };
    std::uint64_t text_len { 0 };
    std::string window_title;
    bool trusted { false };
    std::int32_t focused_app_pid { 0 };
    std::int32_t focused_app_error { 0 };
    std::string frontmost_bundle;
    std::vector<std::string> debug_attrs;
    // The element's whole text, when it was read; never serialized.
    std::optional<std::string> full_text;
};

// Why no caret can be read while the desktop's accessibility service does not answer (on Linux, the
// AT-SPI bus). A lookup's reason and the start's line on standard error name it alike.
inline constexpr char k_no_bus_reason[] = "no accessibility bus (at-spi2-core)";

// Whether the process may read other applications' carets (the installed accessibility service's
// trust check; never prompts). Any thread.
bool trusted();
// The outcome of the latest trust check, without a new one; false before the first.
bool last_trust();

// The failure snapshot: ok false with the reason, the trust state as of now, every other field empty.
CaretSnapshot timeout_snapshot(std::string reason);

}
