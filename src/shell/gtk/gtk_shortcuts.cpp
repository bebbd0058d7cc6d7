// Global shortcuts on X11: a passive grab of the key on the root window for each combination of the
// lock modifiers (so the shortcut works with NumLock or CapsLock on), and a GDK filter on the root
// window that turns the grabbed key's press and release into one edge each.
#include "shell/gtk/gtk_internal.hpp"

#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace shell {

namespace {

struct CodeKeysym {
    char const* code;
    KeySym keysym;
};

// UI Events code values that name a key by its place, not by what it types.
constexpr CodeKeysym k_named_keys[] = {
    { "Equal", XK_equal },
    { "Minus", XK_minus },
    { "ArrowLeft", XK_Left },
    { "ArrowRight", XK_Right },
    { "ArrowUp", XK_Up },
    { "ArrowDown", XK_Down },
    { "Escape", XK_Escape },
    { "Space", XK_space },
    { "Enter", XK_Return },
    { "Tab", XK_Tab },
    { "Backspace", XK_BackSpace },
    { "Delete", XK_Delete },
    { "Home", XK_Home },
    { "End", XK_End },
    { "PageUp", XK_Page_Up },
    { "PageDown", XK_Page_Down },
    { "Comma", XK_comma },
    { "Period", XK_period },
    { "Slash", XK_slash },
    { "Semicolon", XK_semicolon },
    { "Quote", XK_apostrophe },
    { "BracketLeft", XK_bracketleft },
    { "BracketRight", XK_bracketright },
    { "Backslash", XK_backslash },
    { "Backquote", XK_grave },
};

constexpr unsigned k_modifier_mask = ControlMask | Mod1Mask | ShiftMask | Mod4Mask;

unsigned x_modifiers(Modifier m)
{
    unsigned mask = 0;
    if (has(m, Modifier::Control))
        mask |= ControlMask;
    if (has(m, Modifier::Alt))
        mask |= Mod1Mask;
    if (has(m, Modifier::Shift))
        mask |= ShiftMask;
    if (has(m, Modifier::Super))
        mask |= Mod4Mask;
    return mask;
}

// The modifier bit that NumLock sets on this server (usually Mod2).
unsigned numlock_mask(Display* display)
{
    KeyCode numlock = XKeysymToKeycode(display, XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(display);
    unsigned mask = 0;
    if (map && numlock) {
        for (int mod = 0; mod < 8 && !mask; ++mod) {
            for (int k = 0; k < map->max_keypermod; ++k) {
                if (map->modifiermap[mod * map->max_keypermod + k] == numlock) {
                    mask = 1u << mod;
                    break;
                }
            }
        }
    }
    if (map)
        XFreeModifiermap(map);
    return mask ? mask : Mod2Mask;
}

std::array<unsigned, 4> lock_variants(Display* display)
{
    unsigned num = numlock_mask(display);
    return { 0u, unsigned(LockMask), num, unsigned(LockMask) | num };
}

Display* x_display() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

}

unsigned long keysym_for_code(std::string const& code)
{
    if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z')
        return XK_a + (code[3] - 'A');
    if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9')
        return XK_0 + (code[5] - '0');
    if (code.size() >= 2 && code.size() <= 3 && code[0] == 'F') {
        int n = std::atoi(code.c_str() + 1);
        if (n >= 1 && n <= 12 && code == "F" + std::to_string(n))
            return XK_F1 + (n - 1);
    }
    for (auto const& k : k_named_keys) {
        if (code == k.code)
            return k.keysym;
    }
    return NoSymbol;
}

namespace {

GdkFilterReturn key_filter(GdkXEvent* native, GdkEvent*, gpointer data)
{
    auto* shell = static_cast<GtkShell*>(data);
    auto& state = shell->state();
    auto* event = static_cast<XEvent*>(native);
    if (event->type != KeyPress && event->type != KeyRelease)
        return GDK_FILTER_CONTINUE;
    auto keycode = KeyCode(event->xkey.keycode);

    if (event->type == KeyPress) {
        unsigned mods = event->xkey.state & k_modifier_mask;
        for (auto const& grab : state.grabs) {
            if (grab.keycode != keycode || grab.modifiers != mods)
                continue;
            // A held key repeats its press; the shortcut sees one press until the release.
            if (state.keys_down.contains(keycode))
                return GDK_FILTER_REMOVE;
            state.keys_down.emplace(keycode, grab.shortcut);
            shell->key_edge(grab.shortcut, KeyEdge::Pressed);
            return GDK_FILTER_REMOVE;
        }
        return GDK_FILTER_CONTINUE;
    }

    auto down = state.keys_down.find(keycode);
    if (down == state.keys_down.end())
        return GDK_FILTER_CONTINUE;
    // Without detectable auto-repeat a repeat arrives as a release and a press with one time stamp.
    Display* display = event->xkey.display;
    if (XEventsQueued(display, QueuedAfterReading) > 0) {
        XEvent next;
        XPeekEvent(display, &next);
        if (next.type == KeyPress && next.xkey.keycode == keycode && next.xkey.time == event->xkey.time)
            return GDK_FILTER_REMOVE;
    }
    // Matched by key alone: the modifiers may have been let go first.
    Shortcut shortcut = down->second;
    state.keys_down.erase(down);
    shell->key_edge(shortcut, KeyEdge::Released);
    return GDK_FILTER_REMOVE;
}

}

Result<> GtkShell::grab_impl(Shortcut const& shortcut)
{
    auto name = shortcut.to_string();
    if (!m->gtk_ready)
        return util::error("cannot register " + name + ": the shell is not running");
    KeySym keysym = keysym_for_code(shortcut.code);
    if (keysym == NoSymbol)
        return util::error("cannot register " + name + ": the key \"" + shortcut.code + "\" is not supported");
    Display* display = x_display();
    KeyCode keycode = XKeysymToKeycode(display, keysym);
    if (keycode == 0)
        return util::error("cannot register " + name + ": no key on this keyboard types " + shortcut.code);
    unsigned mods = x_modifiers(shortcut.modifiers);
    for (auto const& grab : m->grabs) {
        if (grab.keycode == keycode && grab.modifiers == mods)
            return util::error("cannot register " + name + ": the same keys are registered as " + grab.shortcut.to_string());
    }

    if (!m->key_filter_installed) {
        Bool supported = False;
        XkbSetDetectableAutoRepeat(display, True, &supported);
        gdk_window_add_filter(gdk_get_default_root_window(), &key_filter, this);
        m->key_filter_installed = true;
    }

    // X reports a key another client holds as BadAccess, asynchronously: trap errors across a sync.
    ::Window root = DefaultRootWindow(display);
    GdkDisplay* gdk_display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gdk_display);
    for (unsigned variant : lock_variants(display))
        XGrabKey(display, keycode, mods | variant, root, False, GrabModeAsync, GrabModeAsync);
    int error = gdk_x11_display_error_trap_pop(gdk_display);
    if (error != 0) {
        gdk_x11_display_error_trap_push(gdk_display);
        for (unsigned variant : lock_variants(display))
            XUngrabKey(display, keycode, mods | variant, root);
        gdk_x11_display_error_trap_pop_ignored(gdk_display);
        if (error == BadAccess)
            return util::error("cannot register " + name + ": another program already uses it");
        return util::error("cannot register " + name + ": the X server refused the key grab (error " + std::to_string(error) + ")");
    }
    m->grabs.push_back({ shortcut, keycode, mods });
    return {};
}

Result<> GtkShell::ungrab_impl(Shortcut const& shortcut)
{
    auto it = std::find_if(m->grabs.begin(), m->grabs.end(), [&](auto const& g) { return g.shortcut == shortcut; });
    if (it == m->grabs.end())
        return util::error("cannot unregister " + shortcut.to_string() + ": it is not grabbed");
    Display* display = x_display();
    GdkDisplay* gdk_display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gdk_display);
    for (unsigned variant : lock_variants(display))
        XUngrabKey(display, it->keycode, it->modifiers | variant, DefaultRootWindow(display));
    int error = gdk_x11_display_error_trap_pop(gdk_display);
    std::erase_if(m->keys_down, [&](auto const& entry) { return entry.second == shortcut; });
    m->grabs.erase(it);
    if (error != 0)
        return util::error("cannot unregister " + shortcut.to_string() + ": the X server refused (error " + std::to_string(error) + ")");
    return {};
}

void GtkShell::release_grabs()
{
    if (!m->gtk_ready)
        return;
    while (!m->grabs.empty())
        (void)ungrab_impl(m->grabs.back().shortcut);
    if (m->key_filter_installed) {
        gdk_window_remove_filter(gdk_get_default_root_window(), &key_filter, this);
        m->key_filter_installed = false;
    }
}

}
