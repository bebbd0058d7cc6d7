/*
 * Maps an XKB key name to the server's keycode for it on the core keyboard: the keymap and key
 * names are fetched, a matching alias is swapped for its real name, then every keycode is scanned
 * for that name, and the description is freed whether or not the names came.
 */
#include "shell/gtk/xkb_keys.hpp"

#include <X11/XKBlib.h>

#include <cstring>

namespace shell {

namespace {

// XKB names fill a fixed array that need not end in a NUL, so at most XkbKeyNameLength characters
// are compared, and the length check keeps a longer name from matching on its prefix.
bool same_name(char const* a, std::string const& b) { return std::strncmp(a, b.c_str(), XkbKeyNameLength) == 0 && b.size() <= XkbKeyNameLength; }

}

KeyCode keycode_for_name(Display* display, std::string const& name)
{
    if (name.empty())
        return 0;
    XkbDescPtr desc = XkbGetMap(display, 0, XkbUseCoreKbd);
    if (!desc)
        return 0;
    KeyCode found = 0;
    if (XkbGetNames(display, XkbKeyNamesMask | XkbKeyAliasesMask, desc) == Success && desc->names && desc->names->keys) {
        std::string wanted = name;
        // An alias points at the real name, e.g. AC12 at BKSL on some keyboards.
        for (int i = 0; desc->names->key_aliases && i < desc->names->num_key_aliases; ++i) {
            if (same_name(desc->names->key_aliases[i].alias, name)) {
                wanted.assign(desc->names->key_aliases[i].real, strnlen(desc->names->key_aliases[i].real, XkbKeyNameLength));
                break;
            }
        }
        for (int kc = desc->min_key_code; kc <= desc->max_key_code && !found; ++kc) {
            if (same_name(desc->names->keys[kc].name, wanted))
                found = KeyCode(kc);
        }
    }
    XkbFreeKeyboard(desc, 0, True);
    return found;
}

}
