// What the features higher up give the ones below them: one struct of callbacks, the only way a lower
// feature reaches a higher one, built once by app::links (src/app/links.cpp) and set in the AppState
// before the state is shared, only read afterwards. Tests set the links they need, the rest stay empty.
// Every call site says what it does while its link is empty, through call_link; the screenshot and the
// automatic wisp, which would do work before the call, test their link first.
#pragma once

#include "base/runtime.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace shell {
class Shell;
}
namespace ax {
struct CaretSnapshot;
}

namespace state {

struct AppState;

struct Links {
    using Shared = std::shared_ptr<AppState>;
    // An action of a shortcut on its press.
    using Action = std::function<void(shell::Shell&, Shared const&)>;

    // For the answer engine.
    // Takes the code of a finished answer to the caret (the wisp). Empty: the "code_at_caret" record is
    // all a finished answer leaves.
    std::function<void(shell::Shell&, Shared, std::string code)> code_handoff;
    // Shows a short notice for a while (the wisp). Empty: the notice is dropped.
    std::function<void(shell::Shell&, Shared, std::string text, std::chrono::milliseconds duration)> notice;
    // Takes one screenshot as base64 PNG text, or nothing (the capture helper's "shot" mode). The regions
    // ("x,y,w,h" in screen pixels) are covered in the picture; with `fit` above 0 the picture is taken
    // scaled down to that many pixels on its longer side (a taker may ignore it: callers check the size).
    // Empty: there is no screenshot.
    std::function<runtime::Task<std::optional<std::string>>(Shared, std::vector<std::string> covered, int fit)> screenshot;

    // For question handling, the test hooks and the watchdog.
    // Starts the wisp at the caret (the flag says automatic). Empty: an automatic trigger is decided and
    // journaled but shows nothing; a hook's trigger does nothing.
    std::function<runtime::Task<void>(shell::Shell&, Shared, bool automatic)> wisp_trigger;
    // Hides the wisp. Empty: nothing is hidden.
    std::function<void(shell::Shell&, Shared)> wisp_hide;

    // For the shortcuts. Empty: the shortcut journals "hotkey_pending" {action} and does nothing else.
    // ⌃⌥K: the diagnostics window.
    Action diag_window;
    // ⌃⌥Y: the card asked to request the permissions.
    Action permission_request;

    // For the watchdog: live capture started again in this mode after a wake. Empty: nothing restarts.
    std::function<void(shell::Shell&, Shared, std::string const& mode)> restart_capture;

    // For the wisp: its caret lookup; a lookup that throws is a failed lookup job. Empty: the
    // accessibility worker's lookup (ax::caret_snapshot); tests give a scripted one.
    std::function<ax::CaretSnapshot(bool with_text)> caret_lookup;
};

// What a call site does while its link is empty, when that is nothing; finished() is the same for a
// link the call site awaits.
inline constexpr auto do_nothing = [] { };
inline runtime::Task<void> finished() { co_return; }

// The one rule for calling a link: the link with the arguments when it is set, otherwise `otherwise()`,
// which names what the call site does without it. Returns what the one that ran returns.
template<class Link, class Otherwise, class... Args>
decltype(auto) call_link(Link const& link, Otherwise&& otherwise, Args&&... args)
{
    if (link)
        return link(std::forward<Args>(args)...);
    return std::forward<Otherwise>(otherwise)();
}

}
