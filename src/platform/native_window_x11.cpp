// The overlay settings on X11: keep-above for the level, sticky and out of the task bar and pager for
// the workspace behaviour, an empty input shape for mouse pass-through, the WM_HINTS input flag for focus
// acceptance, and a map plus raise without focus for ordering to the front. X11 has no capture
// exclusion, no per-window shadow switch of its own and no hide-on-deactivate: those are only recorded.
// A see-through window needs a compositor: without one the X server shows whatever the window's
// transparent pixels last held (black, or an older frame). There the window is cut to the part its page
// draws (the X bounding shape) and its page is painted over an opaque colour instead.
#include "platform/x11_services.hpp"

#include "platform/x11_common.hpp"

#include <webkit2/webkit2.h>

#include <X11/extensions/shape.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

namespace platform {

namespace {

GtkWindow* gtk_window_of(shell::WindowPtr const& window)
{
    if (!window)
        return nullptr;
    auto* handle = static_cast<GtkWidget*>(window->native_handle());
    return handle && GTK_IS_WINDOW(handle) ? GTK_WINDOW(handle) : nullptr;
}

// Sets one of the window's X shapes now (none: the whole window). GDK holds back a shape given to a
// window that is not viewable until a moment after it is mapped again, so the window would first
// show with its previous shape, or uncut; GDK's own later setting is the same region. An X server
// without the shape extension, or one that refuses the shape, is an error: the window then takes
// every click on all of it.
Result<> set_x_shape(GtkWindow* win, int kind, cairo_region_t const* region)
{
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(win));
    if (!native || !GDK_IS_X11_WINDOW(native))
        return {};
    GdkDisplay* display = gdk_window_get_display(native);
    ::Display* dpy = GDK_WINDOW_XDISPLAY(native);
    int event_base = 0, error_base = 0;
    if (!XShapeQueryExtension(dpy, &event_base, &error_base))
        return util::error("the X server has no shape extension");
    gdk_x11_display_error_trap_push(display);
    if (!region) {
        XShapeCombineMask(dpy, GDK_WINDOW_XID(native), kind, 0, 0, 0 /* None */, ShapeSet);
    } else {
        int const scale = gdk_window_get_scale_factor(native);
        std::vector<XRectangle> rects(std::size_t(cairo_region_num_rectangles(region)));
        for (int i = 0; i < int(rects.size()); ++i) {
            cairo_rectangle_int_t r;
            cairo_region_get_rectangle(region, i, &r);
            rects[std::size_t(i)] = XRectangle { short(r.x * scale), short(r.y * scale), static_cast<unsigned short>(r.width * scale),
                static_cast<unsigned short>(r.height * scale) };
        }
        XShapeCombineRectangles(dpy, GDK_WINDOW_XID(native), kind, 0, 0, rects.data(), int(rects.size()), ShapeSet, YXBanded);
    }
    if (int code = gdk_x11_display_error_trap_pop(display))
        return util::error("the X server refused the window's " + std::string(kind == ShapeInput ? "input" : "bounding") + " shape (X error "
            + std::to_string(code) + ")");
    return {};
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
        return change(w, [on](NativeWindowState& s) { s.ignores_mouse_events = on; }, [this](GtkWindow* win) { shape(win, Recut::IfChanged); });
    }

    Result<> set_visible_part(shell::WindowPtr const& w, VisiblePart const& part) override
    {
        return change(w, [part](NativeWindowState& s) { s.visible_part = part; }, [this](GtkWindow* win) { shape(win, Recut::IfChanged); });
    }

    Result<> set_opaque(shell::WindowPtr const& w, bool on) override
    {
        // Transparency comes from the RGBA visual the shell gives transparent windows at creation; a
        // window that asks for it is cut to its visible part while no compositor runs.
        return change(w, [on](NativeWindowState& s) { s.opaque = on; }, [this](GtkWindow* win) { shape(win, Recut::IfChanged); });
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
            if (!m_screen_watched) {
                m_screen_watched = true;
                g_signal_connect(gtk_widget_get_screen(GTK_WIDGET(win)), "composited-changed", G_CALLBACK(&X11NativeWindow::on_composited_changed), this);
            }
        }
        if constexpr (std::is_void_v<decltype(act(win))>) {
            act(win);
            return {};
        } else {
            return act(win);
        }
    }

    NativeWindowState state_of(GtkWidget* win) const
    {
        std::lock_guard lock(m_mutex);
        auto it = m_states.find(win);
        return it == m_states.end() ? NativeWindowState {} : it->second;
    }

    // What a window's shapes were last cut from without a fault. Cutting asks the X server several
    // times (the window's size, each shape's error check), and the overlays' settings are applied again
    // every few seconds: settings that cut what is already cut need not ask it again.
    struct Cut {
        // The X window cut (none before the widget is realised): a window realised again is a new one.
        unsigned long xid { 0 };
        bool ignores_mouse_events { false };
        bool opaque { true };
        VisiblePart visible_part;
        bool composited { false };
        bool operator==(Cut const&) const = default;
    };
    // IfChanged: nothing to do when the window's shapes were cut from the same settings already. A resize
    // or a compositor's coming or going cuts them again in any case.
    enum class Recut { IfChanged, Anyway };

    // Main thread. The input shape: empty lets every click through to the window below, none gives the
    // whole window, a region gives the page's visible part only. Without a compositor a see-through
    // window is also cut to that part and painted opaque beneath its page. Set on the widget, both
    // shapes survive the window being realised again.
    Result<> shape(GtkWindow* win, Recut recut)
    {
        NativeWindowState s = state_of(GTK_WIDGET(win));
        GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(win));
        Cut cut_from { native && GDK_IS_X11_WINDOW(native) ? GDK_WINDOW_XID(native) : 0, s.ignores_mouse_events, s.opaque, s.visible_part,
            bool(gdk_screen_is_composited(gtk_widget_get_screen(GTK_WIDGET(win)))) };
        {
            std::lock_guard lock(m_mutex);
            auto it = m_cuts.find(win);
            if (recut == Recut::IfChanged && it != m_cuts.end() && it->second == cut_from)
                return {};
            // Until this cut has gone through, none is known.
            if (it != m_cuts.end())
                m_cuts.erase(it);
        }
        int width = 0, height = 0;
        gtk_window_get_size(win, &width, &height);
        bool const sized = s.visible_part.width > 0 && s.visible_part.height > 0;
        if (sized) {
            width = int(std::lround(s.visible_part.width));
            height = int(std::lround(s.visible_part.height));
        }
        cairo_region_t* part = part_region(s.visible_part, width, height);
        bool whole = is_whole(s.visible_part) && !sized;
        cairo_region_t* empty = cairo_region_create();
        cairo_region_t* input = s.ignores_mouse_events ? empty : whole ? nullptr : part;
        gtk_widget_input_shape_combine_region(GTK_WIDGET(win), input);
        auto input_set = set_x_shape(win, ShapeInput, input);
        bool cut = !s.opaque && !cut_from.composited;
        cairo_region_t* bounding = cut && !whole ? part : nullptr;
        gtk_widget_shape_combine_region(GTK_WIDGET(win), bounding);
        auto bounding_set = set_x_shape(win, ShapeBounding, bounding);
        cairo_region_destroy(empty);
        cairo_region_destroy(part);
        if (auto* view = WEBKIT_IS_WEB_VIEW(gtk_bin_get_child(GTK_BIN(win))) ? WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(win))) : nullptr) {
            GdkRGBA colour { 0, 0, 0, 0 };
            if (cut && (s.visible_part.background.empty() || !gdk_rgba_parse(&colour, s.visible_part.background.c_str())))
                colour = k_default_background;
            colour.alpha = cut ? 1.0 : colour.alpha;
            GdkRGBA now {};
            webkit_web_view_get_background_color(view, &now);
            if (!gdk_rgba_equal(&now, &colour))
                webkit_web_view_set_background_color(view, &colour);
        }
        if (input_set && bounding_set) {
            std::lock_guard lock(m_mutex);
            if (m_states.contains(win))
                m_cuts[win] = cut_from;
        }
        return input_set ? bounding_set : input_set;
    }

    static bool is_whole(VisiblePart const& p) { return p.left <= 0 && p.top <= 0 && p.right >= 1 && p.bottom >= 1 && p.radius <= 0; }

    // The visible part in window pixels: a rectangle whose corners are cut row by row to the radius.
    static cairo_region_t* part_region(VisiblePart const& p, int width, int height)
    {
        int x0 = int(std::floor(std::clamp(p.left, 0.0, 1.0) * width));
        int x1 = int(std::ceil(std::clamp(p.right, 0.0, 1.0) * width));
        int y0 = int(std::floor(std::clamp(p.top, 0.0, 1.0) * height));
        int y1 = int(std::ceil(std::clamp(p.bottom, 0.0, 1.0) * height));
        cairo_region_t* region = cairo_region_create();
        if (x1 <= x0 || y1 <= y0)
            return region;
        int r = int(std::floor(std::clamp(p.radius * width, 0.0, std::min(x1 - x0, y1 - y0) / 2.0)));
        for (int i = 0; i < r; ++i) {
            double dy = r - i - 0.5;
            int inset = int(std::ceil(r - std::sqrt(double(r) * r - dy * dy) - 0.5));
            cairo_rectangle_int_t top { x0 + inset, y0 + i, x1 - x0 - 2 * inset, 1 };
            cairo_rectangle_int_t bottom { x0 + inset, y1 - 1 - i, x1 - x0 - 2 * inset, 1 };
            cairo_region_union_rectangle(region, &top);
            cairo_region_union_rectangle(region, &bottom);
        }
        cairo_rectangle_int_t middle { x0, y0 + r, x1 - x0, y1 - y0 - 2 * r };
        cairo_region_union_rectangle(region, &middle);
        return region;
    }

    static void on_size_allocate(GtkWidget* widget, GdkRectangle*, gpointer self)
    {
        auto* me = static_cast<X11NativeWindow*>(self);
        NativeWindowState s = me->state_of(widget);
        // A shape that fails here failed, and was said, where the setting was made.
        if (!is_whole(s.visible_part) || s.visible_part.width > 0)
            (void)me->shape(GTK_WINDOW(widget), Recut::Anyway);
    }

    // A compositor came or went: every window is cut, or made whole, again.
    static void on_composited_changed(GdkScreen*, gpointer self)
    {
        auto* me = static_cast<X11NativeWindow*>(self);
        std::vector<GtkWindow*> windows;
        {
            std::lock_guard lock(me->m_mutex);
            for (auto const& [handle, state] : me->m_states)
                windows.push_back(GTK_WINDOW(const_cast<void*>(handle)));
        }
        for (auto* win : windows)
            (void)me->shape(win, Recut::Anyway); // as after a resize
    }

    // The card's own colour, for a page that has not said which it draws.
    static constexpr GdkRGBA k_default_background { 11 / 255.0, 13 / 255.0, 17 / 255.0, 1.0 };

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
            f->self->m_cuts.erase(gone);
        }
        delete f;
    }

public:
    ~X11NativeWindow() override
    {
        *m_alive = false;
        if (m_screen_watched) {
            if (GdkScreen* screen = gdk_screen_get_default())
                g_signal_handlers_disconnect_by_data(screen, this);
        }
    }

private:
    bool m_screen_watched { false };
    mutable std::mutex m_mutex;
    std::map<void const*, NativeWindowState> m_states;
    std::map<void const*, Cut> m_cuts;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}

std::shared_ptr<NativeWindow> make_x11_native_window() { return std::make_shared<X11NativeWindow>(); }

}
