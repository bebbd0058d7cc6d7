// Helpers shared by the X11 and GTK implementations of the platform services: running work on the
// GLib main thread from anywhere, and GDK's X display. Toolkit headers stay inside src/platform.
#pragma once

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <functional>

namespace platform::x11 {

// Runs fn on the thread that owns the default main context: at once when that is the calling thread,
// else posted. GLib does the hop, so this needs nothing of the shell.
void run_on_main(std::function<void()> fn);

// GDK's X display, or null before GTK is initialised or on another windowing system. Main thread only.
GdkDisplay* gdk_x11_display();

// The time of the user's last action that GDK saw (a click in our windows, a shortcut), for asking the
// window manager for the focus; before any, the server's time now, read through the realised widget's
// window; without a window manager, the current time. Main thread only.
guint32 user_time(GtkWidget* realized);

// The top-level window (a child of the root) that holds the X input focus, found by climbing from the
// focused window; 0 when none does. For displays whose window manager does not name the active window.
Window focused_toplevel(Display* dpy);

}
