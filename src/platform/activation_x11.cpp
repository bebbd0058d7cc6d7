// Activation on X11. There is no application bar and no global menu bar, so the activation policy and the
// application menu are only recorded. The focus hand-back is real: before one of our windows takes the
// focus we note the top-level window that has it (the window manager's _NET_ACTIVE_WINDOW, or the X
// input focus without one), and deactivate() gives it back when the focus is still ours.
// All X work runs on the main thread on GDK's connection, inside GDK's error traps.
// The shell's headers come before X11's, whose macros (None, Bool) would clash with them.
#include "platform/x11_services.hpp"

#include "platform/x11_common.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <atomic>
#include <mutex>

namespace platform {

namespace {

bool supports_ewmh_active(GdkDisplay* display)
{
    return gdk_x11_screen_supports_net_wm_hint(gdk_display_get_default_screen(display), gdk_atom_intern_static_string("_NET_ACTIVE_WINDOW"));
}

// The top-level window that has the focus, or 0. Main thread, inside an error trap.
Window focused_toplevel(GdkDisplay* display)
{
    Display* dpy = GDK_DISPLAY_XDISPLAY(display);
    Window root = DefaultRootWindow(dpy);
    if (supports_ewmh_active(display)) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        Window active = 0;
        Atom property = gdk_x11_get_xatom_by_name_for_display(display, "_NET_ACTIVE_WINDOW");
        if (XGetWindowProperty(dpy, root, property, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) == Success
            && data && type == XA_WINDOW && format == 32 && count == 1)
            active = Window(reinterpret_cast<unsigned long*>(data)[0]);
        if (data)
            XFree(data);
        return active;
    }
    return x11::focused_toplevel(dpy);
}

bool ours(Window xid)
{
    bool found = false;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* it = toplevels; it; it = it->next) {
        GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(it->data));
        if (native && GDK_IS_X11_WINDOW(native) && GDK_WINDOW_XID(native) == xid)
            found = true;
    }
    g_list_free(toplevels);
    return found;
}

class X11Activation final : public Activation {
public:
    Result<> set_activation_policy(ActivationPolicy policy) override
    {
        std::lock_guard lock(m_mutex);
        m_policy = policy;
        return {};
    }
    ActivationPolicy activation_policy() const override
    {
        std::lock_guard lock(m_mutex);
        return m_policy;
    }
    Result<> remove_app_menu() override
    {
        std::lock_guard lock(m_mutex);
        m_menu_removed = true;
        return {};
    }
    bool app_menu_removed() const override
    {
        std::lock_guard lock(m_mutex);
        return m_menu_removed;
    }

    void remember_active() override
    {
        x11::run_on_main([previous = m_previous] {
            GdkDisplay* display = x11::gdk_x11_display();
            if (!display)
                return;
            gdk_x11_display_error_trap_push(display);
            Window active = focused_toplevel(display);
            gdk_x11_display_error_trap_pop_ignored(display);
            if (active && !ours(active))
                *previous = active;
        });
    }

    Result<> activate() override
    {
        // Our windows take the focus themselves when shown; what matters is where to return it.
        remember_active();
        return {};
    }

    Result<> deactivate() override
    {
        x11::run_on_main([previous = m_previous] {
            GdkDisplay* display = x11::gdk_x11_display();
            if (!display)
                return;
            Display* dpy = GDK_DISPLAY_XDISPLAY(display);
            gdk_x11_display_error_trap_push(display);
            Window active = focused_toplevel(display);
            // Someone else has the focus already: nothing of ours to give back.
            if (active && !ours(active)) {
                gdk_x11_display_error_trap_pop_ignored(display);
                return;
            }
            Window target = previous->load();
            if (target && supports_ewmh_active(display)) {
                XEvent event {};
                event.xclient.type = ClientMessage;
                event.xclient.window = target;
                event.xclient.message_type = gdk_x11_get_xatom_by_name_for_display(display, "_NET_ACTIVE_WINDOW");
                event.xclient.format = 32;
                event.xclient.data.l[0] = 2; // a direct request, which window managers honour
                event.xclient.data.l[1] = CurrentTime;
                XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
            } else if (target) {
                XSetInputFocus(dpy, target, RevertToPointerRoot, CurrentTime);
            } else if (active) {
                // Nobody to return to: at least stop holding the keyboard.
                XSetInputFocus(dpy, PointerRoot, RevertToPointerRoot, CurrentTime);
            }
            XFlush(dpy);
            // A window that has gone since we noted it fails here harmlessly.
            if (gdk_x11_display_error_trap_pop(display) != 0)
                previous->store(0);
        });
        return {};
    }

private:
    mutable std::mutex m_mutex;
    ActivationPolicy m_policy { ActivationPolicy::Regular };
    bool m_menu_removed { false };
    std::shared_ptr<std::atomic<unsigned long>> m_previous = std::make_shared<std::atomic<unsigned long>>(0);
};

}

std::shared_ptr<Activation> make_x11_activation() { return std::make_shared<X11Activation>(); }

}
