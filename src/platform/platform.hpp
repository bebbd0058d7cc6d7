// The set of platform services the back end calls instead of the desktop system directly, and the
// process-wide choice between the real ones (X11 and GTK) and the scriptable fakes. The choice is made
// once at start-up by whoever builds the shell (main() for the application): the real services go with
// the GTK shell, the fakes with the headless one (tests install them). Nothing is installed by default.
#pragma once

#include "platform/accessibility.hpp"
#include "platform/activation.hpp"
#include "platform/native_window.hpp"
#include "platform/open_panel.hpp"
#include "platform/pointer.hpp"
#include "platform/reveal.hpp"

#include <memory>

namespace platform {

struct Services {
    std::shared_ptr<NativeWindow> native_window;
    std::shared_ptr<Pointer> pointer;
    std::shared_ptr<Activation> activation;
    std::shared_ptr<OpenPanel> open_panel;
    std::shared_ptr<Reveal> reveal;
    std::shared_ptr<Accessibility> accessibility;
};

// Fresh fakes (platform/fake.hpp), one of each; defined in the test library lumenfold_platform_fake.
Services make_fake_services();
// The X11/GTK services; defined in the GTK shell's library. Any time, any thread: they touch the
// toolkit only when used, which is on the main thread of the GTK shell.
Services make_native_services();

// Points DBUS_SESSION_BUS_ADDRESS at the session's bus when only its per-user socket says where it
// is, and at no bus when there is none, so that no library of the process starts a bus of its own
// (GLib and libdbus run dbus-launch for a session without one). Call first thing in main(), before
// any thread. Defined with the native services.
void settle_session_bus();

// Replaces the process-wide services; any thread, but normally once before the event loop runs.
void install(Services services);
// Whether install() has run.
bool installed();
// The installed services; throws std::logic_error when none were installed, which is a fault of the
// program's start-up. The copy keeps them alive.
Services services();

}
