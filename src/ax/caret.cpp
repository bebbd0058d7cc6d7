/*
 * Turns caret snapshots into the JSON the pages receive and holds the accessibility commands'
 * bodies. get_caret runs caret_snapshot without the text on the blocking pool, then serializes the
 * result with to_json.
 */
#include "ax/caret.hpp"

#include "ax/worker.hpp"
#include "platform/platform.hpp"

namespace ax {

using nlohmann::ordered_json;

namespace {

template<class T>
ordered_json or_null(std::optional<T> const& v)
{
    // Absent optionals become JSON null rather than being left out, so every key is always
    // present.
    return v ? ordered_json(*v) : ordered_json(nullptr);
}

}

ordered_json to_json(Profile const& p)
{
    ordered_json out;
    out["key"] = p.key;
    out["name"] = p.name;
    out["fontFamily"] = p.font_family;
    out["language"] = p.language;
    return out;
}

ordered_json to_json(CaretSnapshot const& s)
{
    ordered_json out;
    out["ok"] = s.ok;
    out["reason"] = or_null(s.reason);
    out["marker"] = or_null(s.marker);
    out["x"] = s.x;
    out["y"] = s.y;
    out["width"] = s.width;
    out["height"] = s.height;
    out["fontSize"] = s.font_size;
    out["app"] = s.app;
    out["bundleId"] = s.bundle_id;
    out["role"] = s.role;
    // The profile nests as an object with its four fields, or null.
    out["profile"] = s.profile ? to_json(*s.profile) : ordered_json(nullptr);
    out["language"] = s.language;
    out["contextBefore"] = s.context_before;
    out["contextAfter"] = s.context_after;
    out["caretLoc"] = s.caret_loc;
    out["textLen"] = s.text_len;
    out["windowTitle"] = s.window_title;
    out["trusted"] = s.trusted;
    out["focusedAppPid"] = s.focused_app_pid;
    out["focusedAppError"] = s.focused_app_error;
    out["frontmostBundle"] = s.frontmost_bundle;
    out["debugAttrs"] = s.debug_attrs;
    return out;
}

runtime::Task<ordered_json> get_caret(std::chrono::milliseconds wait)
{
    // The lookup blocks on other applications, so it runs off the runtime's threads.
    CaretSnapshot snapshot = co_await runtime::spawn_blocking([wait] { return caret_snapshot(false, wait); });
    co_return to_json(snapshot);
}

bool cmd_ax_trusted() { return trusted(); }

void cmd_open_accessibility_settings()
{
    // No installed accessibility service makes this a no-op.
    if (auto accessibility = platform::services().accessibility)
        accessibility->open_settings();
}

}
