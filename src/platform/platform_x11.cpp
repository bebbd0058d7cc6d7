// The shell's headers come before X11's, whose macros (None, Bool) would clash with them.
#include "platform/x11_services.hpp"

#include "platform/x11_common.hpp"

namespace platform {

namespace x11 {

namespace {

gboolean run_once(gpointer data)
{
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void free_job(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}

void run_on_main(std::function<void()> fn)
{
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, &run_once, new std::function<void()>(std::move(fn)), &free_job);
}

GdkDisplay* gdk_x11_display()
{
    GdkDisplay* display = gdk_display_get_default();
    return display && GDK_IS_X11_DISPLAY(display) ? display : nullptr;
}

guint32 user_time(GtkWidget* realized)
{
    GdkDisplay* display = gtk_widget_get_display(realized);
    // Without a window manager X compares the time with its last focus change, which our own hand-backs
    // may have moved past the user's last action: "now" is what it must get then.
    if (!GDK_IS_X11_DISPLAY(display)
        || !gdk_x11_screen_supports_net_wm_hint(gdk_display_get_default_screen(display), gdk_atom_intern_static_string("_NET_ACTIVE_WINDOW")))
        return GDK_CURRENT_TIME;
    if (guint32 time = gdk_x11_display_get_user_time(display))
        return time;
    GdkWindow* native = gtk_widget_get_window(realized);
    return native && GDK_IS_X11_WINDOW(native) ? gdk_x11_get_server_time(native) : GDK_CURRENT_TIME;
}

Window focused_toplevel(Display* dpy)
{
    Window root = DefaultRootWindow(dpy);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    for (int depth = 0; focus != None && focus != PointerRoot && focus != root && depth < 64; ++depth) {
        Window root_return = 0, parent = 0;
        Window* children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(dpy, focus, &root_return, &parent, &children, &n))
            return 0;
        if (children)
            XFree(children);
        if (parent == root_return)
            return focus;
        focus = parent;
    }
    return 0;
}

}

Services make_native_services()
{
    return { make_x11_native_window(), make_x11_pointer(), make_x11_activation(), make_gtk_open_panel(), std::make_shared<SpawnReveal>(),
        make_atspi_accessibility() };
}

}
