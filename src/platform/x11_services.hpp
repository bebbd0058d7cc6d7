// The X11 and GTK implementations, each made by its own source; make_native_services() puts them
// together. Built only into the GTK shell's library.
#pragma once

#include "platform/platform.hpp"

namespace platform {

std::shared_ptr<NativeWindow> make_x11_native_window();
std::shared_ptr<Pointer> make_x11_pointer();
std::shared_ptr<Activation> make_x11_activation();
std::shared_ptr<OpenPanel> make_gtk_open_panel();
// The caret lookup's accessibility service on AT-SPI, X11 and /proc.
std::shared_ptr<Accessibility> make_atspi_accessibility();

}
