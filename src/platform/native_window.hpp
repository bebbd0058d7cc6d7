// The native settings of an overlay window that the toolkit does not carry itself: stacking level,
// workspace behaviour, shadow, mouse pass-through, opacity, focus acceptance, capture exclusion, and
// bringing a window to the front without activating the application.
// Setters run on the main thread (callers post them there); state() may be read from any thread.
// Each implementation remembers every value it was given, so the overlay record can report them even
// where the system has no such setting (X11 has no capture exclusion and no per-window shadow switch).
#pragma once

#include "base/result.hpp"
#include "shell/shell.hpp"

#include <optional>
#include <string>

namespace platform {

using util::Result;

// The part of a window its page draws: a rectangle with rounded corners, as fractions of the window's
// width and height (the corner radius as a fraction of its width), and the colour under it. Outside it
// the window lets clicks through; without a compositor it is also cut away, and the part is painted
// opaque in its colour, so that no see-through pixel is ever left to the X server.
struct VisiblePart {
    double left { 0 };
    double top { 0 };
    double right { 1 };
    double bottom { 1 };
    double radius { 0 };
    std::string background; // a CSS colour; empty: the card's default dark colour
    // The window size in points the fractions are of, when the window is being resized to it; 0: the
    // window's size whatever it is. A window that shrinks then never shows more than the part, even
    // before the resize has taken effect.
    double width { 0 };
    double height { 0 };
    bool operator==(VisiblePart const&) const = default;
};

// Values as the overlay code speaks them: plain numbers for each setting, which the X11 layer maps onto
// window hints.
struct NativeWindowState {
    int sharing_type { 1 }; // 0: excluded from capture, 1: readable
    int level { 0 }; // 0: normal; anything above keeps the window above others
    unsigned collection_behavior { 0 }; // bit 1: every workspace; 16, 256: out of the task bar and pager
    bool has_shadow { true };
    bool hides_on_deactivate { false };
    bool ignores_mouse_events { false };
    bool opaque { true };
    bool accepts_focus { true };
    unsigned order_front_count { 0 };
    // What the page draws; the rest of the window never takes a click.
    VisiblePart visible_part;
};

inline constexpr unsigned k_collection_all_spaces = 1;
inline constexpr unsigned k_collection_stationary = 16;
inline constexpr unsigned k_collection_fullscreen_aux = 256;

class NativeWindow {
public:
    virtual ~NativeWindow() = default;

    // Whether a native window stands behind the shell window (false headless, or before it is realised).
    virtual bool available(shell::WindowPtr const& window) const = 0;

    virtual Result<> set_sharing_type(shell::WindowPtr const& window, int type) = 0;
    virtual Result<> set_level(shell::WindowPtr const& window, int level) = 0;
    virtual Result<> set_collection_behavior(shell::WindowPtr const& window, unsigned behavior) = 0;
    virtual Result<> set_has_shadow(shell::WindowPtr const& window, bool on) = 0;
    virtual Result<> set_hides_on_deactivate(shell::WindowPtr const& window, bool on) = 0;
    virtual Result<> set_ignores_mouse_events(shell::WindowPtr const& window, bool on) = 0;
    virtual Result<> set_opaque(shell::WindowPtr const& window, bool on) = 0;
    virtual Result<> set_accepts_focus(shell::WindowPtr const& window, bool on) = 0;
    // Limits the clickable (and, without a compositor, the visible) part of the window to `part`, now
    // and after any resize.
    virtual Result<> set_visible_part(shell::WindowPtr const& window, VisiblePart const& part) = 0;
    // Shows the window on top of the others without giving it (or the application) the focus.
    virtual Result<> order_front(shell::WindowPtr const& window) = 0;

    // What the window was last given; nullopt when no native window stands behind it.
    virtual std::optional<NativeWindowState> state(shell::WindowPtr const& window) const = 0;
};

}
