// The wisp's state record: what the wisp window shows and where. AppState holds it under a lock of
// its own; the wisp feature (src/wisp) is its only writer, the session, diagnostics and state reports
// read it. Plain values only: the code that changes it lives in src/wisp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace wisp {

struct WispState {
    // The code offered at the caret; empty while none has arrived.
    std::string suggestion;
    // What the user typed at the caret since the wisp was anchored.
    std::string typed;
    // The focused element's whole text when the wisp was anchored at a caret; empty otherwise.
    std::string anchor_text;
    // A notice shown instead of the suggestion.
    std::optional<std::string> hint;
    // The application the wisp belongs to; empty when unknown.
    std::string app;
    // CSS font-family list for the page.
    std::string font_family;
    // The wisp generation this record belongs to.
    std::uint64_t gen { 0 };
    // Caret offset (characters of the element's text) at anchoring; 0 when not at a caret.
    std::uint64_t anchor { 0 };
    double font_size { 0 };
    double line_height { 0 };
    // Top-left corner of the window in global screen points.
    double x { 0 };
    double y { 0 };
    bool visible { false };
    // The wisp sits at a caret whose text was read, so the watcher can follow the typing.
    bool ax_anchored { false };
    // A notice or a code hand-off has shown at least once in this process; never goes back to false.
    bool notice_shown { false };
};

}
