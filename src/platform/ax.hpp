// The accessibility side of the wisp: for now only the record of one caret lookup, which diagnostics
// and the self-check report. The lookup itself (its worker thread and per-application profiles) is
// not built yet; callers that need a snapshot get unavailable() until it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ax {

// The result of one caret lookup. Positions and sizes are screen points.
struct CaretSnapshot {
    bool ok { false };
    std::optional<std::string> reason;
    double x { 0 };
    double y { 0 };
    double width { 0 };
    double height { 0 };
    double font_size { 0 };
    std::string app;
    std::string bundle_id;
    std::string role;
    // The key of the matched application profile, when one matched.
    std::optional<std::string> profile;
    std::string language;
    std::string context_before;
    std::string context_after;
    std::uint64_t caret_loc { 0 };
    std::uint64_t text_len { 0 };
    std::string window_title;
    std::int32_t focused_app_pid { 0 };
    std::int32_t focused_app_error { 0 };
    std::string frontmost_bundle;
    std::vector<std::string> debug_attrs;
};

// Whether the process may read other applications' carets. Nothing here reads them yet, so the
// answer is no until the lookup exists.
inline bool trusted() { return false; }

// The snapshot of a lookup that could not run.
inline CaretSnapshot unavailable(std::string reason)
{
    CaretSnapshot s;
    s.reason = std::move(reason);
    return s;
}

}
