// The overlay settings on X11: keep-above for the level, sticky and out of the task bar and pager for
// the workspace behaviour, an empty input shape for mouse pass-through, the WM_HINTS input flag for focus
// acceptance, and a map plus raise without focus for ordering to the front. X11 has no capture
// exclusion, no per-window shadow switch of its own and no hide-on-deactivate: those are only recorded.
#include "platform/x11_services.hpp"

#include "platform/x11_common.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

namespace platform {

namespace {

GtkWindow* gtk_window_of(shell::WindowPtr const& window)
{
    if (!window)
        return nullptr;
    auto* handle = static_cast<GtkWidget*>(window->native_handle());
    return handle && GTK_IS_WINDOW(handle) ? GTK_WINDOW(handle) : nullptr;
}

class X11NativeWindow final : public NativeWindow {
public:
    bool available(shell::WindowPtr const& window) const override { return gtk_window_of(window) != nullptr; }

    Result<> set_sharing_type(shell::WindowPtr const& w, int type) override
    {
        // Nothing on X11 keeps a window out of screen captures; the value is kept for the record.
        return record(w, [type](NativeWindowState& s) { s.sharing_type = type; });
    }

    Result<> set_level(shell::WindowPtr const& w, int level) override
    {
        return change(w, [level](NativeWindowState& s) { s.level = level; },
            [level](GtkWindow* win) { gtk_window_set_keep_above(win, level > 0); });
    }

    Result<> set_collection_behavior(shell::WindowPtr const& w, unsigned behavior) override
    {
        return change(w, [behavior](NativeWindowState& s) { s.collection_behavior = behavior; },
            [behavior](GtkWindow* win) {
                if (behavior & k_collection_all_spaces)
                    gtk_window_stick(win);
                else
                    gtk_window_unstick(win);
                bool aside = behavior & (k_collection_stationary | k_collection_fullscreen_aux);
                gtk_window_set_skip_taskbar_hint(win, aside);
                gtk_window_set_skip_pager_hint(win, aside);
            });
    }

    Result<> set_has_shadow(shell::WindowPtr const& w, bool on) override
    {
        // Undecorated windows get no shadow from the window manager; there is nothing to switch.
        return record(w, [on](NativeWindowState& s) { s.has_shadow = on; });
    }

    Result<> set_hides_on_deactivate(shell::WindowPtr const& w, bool on) override
    {
        return record(w, [on](NativeWindowState& s) { s.hides_on_deactivate = on; });
    }

    Result<> set_ignores_mouse_events(shell::WindowPtr const& w, bool on) override
    {
        return change(w, [on](NativeWindowState& s) { s.ignores_mouse_events = on; }, [this](GtkWindow* win) { shape_input(win); });
    }

    Result<> set_click_fraction(shell::WindowPtr const& w, double fraction) override
    {
        double f = std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 1.0;
        return change(w, [f](NativeWindowState& s) { s.click_fraction = f; }, [this](GtkWindow* win) { shape_input(win); });
    }

    Result<> set_opaque(shell::WindowPtr const& w, bool on) override
    {
        // Transparency comes from the RGBA visual the shell gives transparent windows at creation.
        return record(w, [on](NativeWindowState& s) { s.opaque = on; });
    }

    Result<> set_accepts_focus(shell::WindowPtr const& w, bool on) override
    {
        return change(w, [on](NativeWindowState& s) { s.accepts_focus = on; },
            [on](GtkWindow* win) { gtk_window_set_accept_focus(win, on); });
    }

    Result<> order_front(shell::WindowPtr const& w) override
    {
        return change(w, [](NativeWindowState& s) { ++s.order_front_count; },
            [](GtkWindow* win) {
                // Mapped without the focus: the window manager reads focus-on-map as "do not activate".
                gtk_window_set_focus_on_map(win, FALSE);
                gtk_widget_show(GTK_WIDGET(win));
                if (GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(win)))
                    gdk_window_raise(native);
            });
    }

    std::optional<NativeWindowState> state(shell::WindowPtr const& window) const override
    {
        if (!window)
            return std::nullopt;
        void* handle = window->native_handle();
        if (!handle)
            return std::nullopt;
        std::lock_guard lock(m_mutex);
        auto it = m_states.find(handle);
        return it == m_states.end() ? NativeWindowState {} : it->second;
    }

private:
    template<class R>
    Result<> record(shell::WindowPtr const& w, R remember)
    {
        return change(w, std::move(remember), [](GtkWindow*) { });
    }

    // Main thread: remembers one setting for the window, then applies it.
    template<class R, class A>
    Result<> change(shell::WindowPtr const& w, R remember, A act)
    {
        GtkWindow* win = gtk_window_of(w);
        if (!win)
            return util::error("window " + (w ? w->label() : std::string("?")) + " has no native window");
        bool fresh = false;
        {
            std::lock_guard lock(m_mutex);
            auto [it, inserted] = m_states.try_emplace(win);
            fresh = inserted;
            remember(it->second);
        }
        // The record goes with the window; a resize re-cuts the clickable part.
        if (fresh) {
            g_object_weak_ref(G_OBJECT(win), &X11NativeWindow::forget, new Forget { this, m_alive });
            g_signal_connect(win, "size-allocate", G_CALLBACK(&X11NativeWindow::on_size_allocate), this);
        }
        act(win);
        return {};
    }

    // Main thread. An empty input shape lets every click through to the window below; no shape gives
    // the whole window; a rectangle gives the card's part only. Set on the widget, the shape survives
    // the window being realised again.
    void shape_input(GtkWindow* win)
    {
        NativeWindowState s;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_states.find(win);
            if (it != m_states.end())
                s = it->second;
        }
        if (s.ignores_mouse_events) {
            cairo_region_t* empty = cairo_region_create();
            gtk_widget_input_shape_combine_region(GTK_WIDGET(win), empty);
            cairo_region_destroy(empty);
        } else if (s.click_fraction >= 1.0) {
            gtk_widget_input_shape_combine_region(GTK_WIDGET(win), nullptr);
        } else {
            int width = 0, height = 0;
            gtk_window_get_size(win, &width, &height);
            cairo_rectangle_int_t part { 0, 0, width, int(std::ceil(height * s.click_fraction)) };
            cairo_region_t* region = cairo_region_create_rectangle(&part);
            gtk_widget_input_shape_combine_region(GTK_WIDGET(win), region);
            cairo_region_destroy(region);
        }
    }

    static void on_size_allocate(GtkWidget* widget, GdkRectangle*, gpointer self)
    {
        auto* me = static_cast<X11NativeWindow*>(self);
        bool partial = false;
        {
            std::lock_guard lock(me->m_mutex);
            auto it = me->m_states.find(widget);
            partial = it != me->m_states.end() && !it->second.ignores_mouse_events && it->second.click_fraction < 1.0;
        }
        if (partial)
            me->shape_input(GTK_WINDOW(widget));
    }

    struct Forget {
        X11NativeWindow* self;
        std::shared_ptr<bool> alive;
    };
    static void forget(gpointer data, GObject* gone)
    {
        auto* f = static_cast<Forget*>(data);
        if (*f->alive) {
            std::lock_guard lock(f->self->m_mutex);
            f->self->m_states.erase(gone);
        }
        delete f;
    }

public:
    ~X11NativeWindow() override { *m_alive = false; }

private:
    mutable std::mutex m_mutex;
    std::map<void const*, NativeWindowState> m_states;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}

std::shared_ptr<NativeWindow> make_x11_native_window() { return std::make_shared<X11NativeWindow>(); }

}
