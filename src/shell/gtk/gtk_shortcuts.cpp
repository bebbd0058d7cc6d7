// Global shortcuts on X11: a passive grab of the key on the root window for each combination of the
// lock modifiers (so the shortcut works with NumLock or CapsLock on), and a GDK filter on the root
// window that turns the grabbed key's press and release into one edge each.
// A key is found by its place on the keyboard (its XKB key name), not by what the layout makes it
// type, and found again when the keymap changes. Releases are also read from XInput2 raw key events,
// which arrive whatever the grabs: X ends a passive grab when its own key goes up, and the release of
// a second grabbed key held meanwhile then goes to the focused window instead of to us.
#include "shell/gtk/gtk_internal.hpp"
#include "shell/gtk/xkb_keys.hpp"

#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string_view>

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

struct CodeName {
    char const* code;
    char const* name;
};

// UI Events code values and the XKB names of the same key positions.
constexpr CodeName k_position_names[] = {
    { "Backquote", "TLDE" },
    { "Minus", "AE11" },
    { "Equal", "AE12" },
    { "Backspace", "BKSP" },
    { "Tab", "TAB" },
    { "BracketLeft", "AD11" },
    { "BracketRight", "AD12" },
    { "Backslash", "BKSL" },
    { "Semicolon", "AC10" },
    { "Quote", "AC11" },
    { "Enter", "RTRN" },
    { "Comma", "AB08" },
    { "Period", "AB09" },
    { "Slash", "AB10" },
    { "Space", "SPCE" },
    { "Escape", "ESC" },
    { "Delete", "DELE" },
    { "Home", "HOME" },
    { "End", "END" },
    { "PageUp", "PGUP" },
    { "PageDown", "PGDN" },
    { "ArrowLeft", "LEFT" },
    { "ArrowRight", "RGHT" },
    { "ArrowUp", "UP" },
    { "ArrowDown", "DOWN" },
};

// The letter keys row by row as they sit on a US keyboard, which is what the code values name.
constexpr std::string_view k_letter_rows[] = { "QWERTYUIOP", "ASDFGHJKL", "ZXCVBNM" };
constexpr char const* k_letter_row_names[] = { "AD", "AC", "AB" };

std::string two_digits(int n) { return std::string(1, char('0' + n / 10)) + char('0' + n % 10); }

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

std::string xkb_key_name(std::string const& code)
{
    if (code.size() == 4 && code.starts_with("Key")) {
        for (std::size_t row = 0; row < std::size(k_letter_rows); ++row) {
            auto at = k_letter_rows[row].find(code[3]);
            if (at != std::string_view::npos)
                return k_letter_row_names[row] + two_digits(int(at) + 1);
        }
        return {};
    }
    if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9')
        return "AE" + two_digits(code[5] == '0' ? 10 : code[5] - '0');
    if (code.size() >= 2 && code.size() <= 3 && code[0] == 'F') {
        int n = std::atoi(code.c_str() + 1);
        if (n >= 1 && n <= 12 && code == "F" + std::to_string(n))
            return "FK" + two_digits(n);
    }
    for (auto const& k : k_position_names) {
        if (code == k.code)
            return k.name;
    }
    return {};
}

namespace {

// The key at the code's place; without XKB names, the key that types the code's US character.
KeyCode keycode_for_code(Display* display, std::string const& code)
{
    if (KeyCode kc = keycode_for_name(display, xkb_key_name(code)))
        return kc;
    KeySym keysym = keysym_for_code(code);
    return keysym == NoSymbol ? 0 : XKeysymToKeycode(display, keysym);
}

// The master keyboard, whose raw events carry every attached keyboard's keys; -1 without XInput2.
int master_keyboard(Display* display)
{
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display, XIAllMasterDevices, &count);
    int id = -1;
    for (int i = 0; devices && i < count && id < 0; ++i) {
        if (devices[i].use == XIMasterKeyboard)
            id = devices[i].deviceid;
    }
    if (devices)
        XIFreeDeviceInfo(devices);
    return id;
}

GdkFilterReturn raw_filter(GdkXEvent* native, GdkEvent*, gpointer data)
{
    auto* shell = static_cast<GtkShell*>(data);
    auto& state = shell->state();
    auto* event = static_cast<XEvent*>(native);
    if (event->type != GenericEvent || event->xcookie.extension != state.xi_opcode || event->xcookie.evtype != XI_RawKeyRelease
        || !event->xcookie.data)
        return GDK_FILTER_CONTINUE;
    auto const* raw = static_cast<XIRawEvent const*>(event->xcookie.data);
    auto down = state.keys_down.find(KeyCode(raw->detail));
    if (down != state.keys_down.end()) {
        Shortcut shortcut = down->second;
        state.keys_down.erase(down);
        shell->key_edge(shortcut, KeyEdge::Released);
    }
    return GDK_FILTER_REMOVE;
}

// Raw key releases on the root window, selected for the master keyboard alone: GDK keeps its own
// selection there for all devices and the pointer monitor one for all master devices, and a
// selection replaces only the one for the same device.
void select_raw_releases(GtkShell* shell, Display* display)
{
    auto& state = shell->state();
    int event = 0, error = 0;
    if (!XQueryExtension(display, "XInputExtension", &state.xi_opcode, &event, &error))
        return;
    int keyboard = master_keyboard(display);
    if (keyboard < 0)
        return;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyRelease);
    XIEventMask mask { keyboard, int(sizeof bits), bits };
    GdkDisplay* gdk_display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gdk_display);
    Status sent = XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
    XSync(display, False);
    if (gdk_x11_display_error_trap_pop(gdk_display) == 0 && sent == Success) {
        gdk_window_add_filter(nullptr, &raw_filter, shell);
        state.raw_releases = true;
    }
}

void grab_variants(Display* display, KeyCode keycode, unsigned mods, std::array<unsigned, 4> const& locks)
{
    for (unsigned variant : locks)
        XGrabKey(display, keycode, mods | variant, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync);
}

void ungrab_variants(Display* display, KeyCode keycode, unsigned mods, std::array<unsigned, 4> const& locks)
{
    for (unsigned variant : locks)
        XUngrabKey(display, keycode, mods | variant, DefaultRootWindow(display));
}

// The keymap changed (another layout, another keyboard): each shortcut is grabbed again where its
// key is now, with the lock modifiers as they are now.
void on_keys_changed(GdkKeymap*, gpointer data)
{
    auto* shell = static_cast<GtkShell*>(data);
    auto& state = shell->state();
    Display* display = x_display();
    GdkDisplay* gdk_display = gdk_display_get_default();
    auto locks = lock_variants(display);
    for (auto& grab : state.grabs) {
        KeyCode keycode = keycode_for_code(display, grab.shortcut.code);
        if (keycode == grab.keycode && locks == grab.locks)
            continue;
        gdk_x11_display_error_trap_push(gdk_display);
        if (grab.keycode)
            ungrab_variants(display, grab.keycode, grab.modifiers, grab.locks);
        gdk_x11_display_error_trap_pop_ignored(gdk_display);
        std::erase_if(state.keys_down, [&](auto const& entry) { return entry.first == grab.keycode; });
        grab.keycode = keycode;
        grab.locks = locks;
        if (!keycode) {
            log_line("the keyboard no longer has the key of " + grab.shortcut.to_string());
            continue;
        }
        gdk_x11_display_error_trap_push(gdk_display);
        grab_variants(display, keycode, grab.modifiers, locks);
        if (gdk_x11_display_error_trap_pop(gdk_display) != 0) {
            log_line("another program holds " + grab.shortcut.to_string() + " on the new keymap");
            gdk_x11_display_error_trap_push(gdk_display);
            ungrab_variants(display, keycode, grab.modifiers, locks);
            gdk_x11_display_error_trap_pop_ignored(gdk_display);
            grab.keycode = 0;
        }
    }
}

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
            if (grab.keycode == 0 || grab.keycode != keycode || grab.modifiers != mods)
                continue;
            // A held key repeats its press; the shortcut sees one press until the release.
            if (state.keys_down.contains(keycode))
                return GDK_FILTER_REMOVE;
            state.keys_down.emplace(keycode, grab.shortcut);
            shell->note_user_time(event->xkey.time);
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
    if (xkb_key_name(shortcut.code).empty() && keysym_for_code(shortcut.code) == NoSymbol)
        return util::error("cannot register " + name + ": the key \"" + shortcut.code + "\" is not supported");
    Display* display = x_display();
    KeyCode keycode = keycode_for_code(display, shortcut.code);
    if (keycode == 0)
        return util::error("cannot register " + name + ": this keyboard has no key at the place of " + shortcut.code);
    unsigned mods = x_modifiers(shortcut.modifiers);
    for (auto const& grab : m->grabs) {
        if (grab.keycode == keycode && grab.modifiers == mods)
            return util::error("cannot register " + name + ": the same keys are registered as " + grab.shortcut.to_string());
    }

    if (!m->key_filter_installed) {
        Bool supported = False;
        XkbSetDetectableAutoRepeat(display, True, &supported);
        gdk_window_add_filter(gdk_get_default_root_window(), &key_filter, this);
        select_raw_releases(this, display);
        m->keys_changed_handler = g_signal_connect(gdk_keymap_get_for_display(gdk_display_get_default()), "keys-changed", G_CALLBACK(on_keys_changed), this);
        m->key_filter_installed = true;
    }

    // X reports a key another client holds as BadAccess, asynchronously: trap errors across a sync.
    auto locks = lock_variants(display);
    GdkDisplay* gdk_display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gdk_display);
    grab_variants(display, keycode, mods, locks);
    int error = gdk_x11_display_error_trap_pop(gdk_display);
    if (error != 0) {
        gdk_x11_display_error_trap_push(gdk_display);
        ungrab_variants(display, keycode, mods, locks);
        gdk_x11_display_error_trap_pop_ignored(gdk_display);
        if (error == BadAccess)
            return util::error("cannot register " + name + ": another program already uses it");
        return util::error("cannot register " + name + ": the X server refused the key grab (error " + std::to_string(error) + ")");
    }
    m->grabs.push_back({ shortcut, keycode, mods, locks });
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
    if (it->keycode)
        ungrab_variants(display, it->keycode, it->modifiers, it->locks);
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
        if (m->raw_releases)
            gdk_window_remove_filter(nullptr, &raw_filter, this);
        m->raw_releases = false;
        if (m->keys_changed_handler)
            g_signal_handler_disconnect(gdk_keymap_get_for_display(gdk_display_get_default()), m->keys_changed_handler);
        m->keys_changed_handler = 0;
        m->key_filter_installed = false;
    }
}

}
