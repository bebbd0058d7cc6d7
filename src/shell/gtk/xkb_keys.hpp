// Keys by their place on the keyboard: the XKB name of a key ("AC01" is where a US keyboard has A) to
// the keycode the server gives it, whatever layout is active. What the global shortcuts grab, and what
// the tests and the key benchmark press. X11 and XKB only.
#pragma once

#include <X11/Xlib.h>

#include <string>

namespace shell {

// The keycode of the key at that XKB name (or at a key the keymap names it an alias of); 0 when the
// name is empty, the keyboard has none or the server has no XKB.
KeyCode keycode_for_name(Display* display, std::string const& name);

}
