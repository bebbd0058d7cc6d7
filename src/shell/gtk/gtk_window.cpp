#include "shell/gtk/gtk_internal.hpp"

#include <cmath>

namespace shell {

namespace {

constexpr char k_app_origin[] = "lumenfold://app/";
constexpr int k_max_reloads_after_crash = 3;

void on_destroy(GtkWidget*, gpointer data)
{
    if (auto self = owner_of<GtkWindowHandle>(data))
        self->widget_destroyed();
}

// Only the application's own pages may load; links and scripts cannot take a window anywhere else.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
{
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    char const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(uri)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    if (auto self = owner_of<GtkWindowHandle>(data)) {
        g_autofree char* scheme = uri ? g_uri_parse_scheme(uri) : nullptr;
        log_line("window " + self->label() + ": refused to leave the app's pages for a " + (scheme ? scheme : "malformed") + " address");
    }
    return TRUE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer)
{
    return devtools_enabled() ? FALSE : TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data)
{
    // A new document starts without subscriptions; it listens again if it wants events.
    auto self = owner_of<GtkWindowHandle>(data);
    if (event != WEBKIT_LOAD_COMMITTED || !self)
        return;
    self->app_page_committed = is_app_uri(webkit_web_view_get_uri(view));
    if (self->shell()) {
        self->shell()->page_reloaded(self->label());
        if (self->app_page_committed)
            self->shell()->page_shown(self->label());
    }
    self->restart_calls();
}

// A page's process that crashes is started again by reloading the page, a few times; one that keeps
// going (it cannot start, or the page takes it down each time) leaves its window empty, and the user
// is told so. One that ends while the program stops went with it: a terminal's Ctrl+C reaches the pages'
// processes as well as the program, and they may end before the program has saved what it holds.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data)
{
    auto self = owner_of<GtkWindowHandle>(data);
    if (!self)
        return;
    if (auto* shell = self->shell(); shell && shell->stopping()) {
        self->drop_calls();
        return;
    }
    std::string why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed or could not start"
        : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT                 ? "ran out of memory"
                                                                             : "was ended";
    std::string what = "the page's web process " + why;
    bool reload = self->reloads_after_crash < k_max_reloads_after_crash;
    if (reload) {
        ++self->reloads_after_crash;
        what += "; reloading the page";
    } else {
        what += " again; the window stays empty. Restart Lumenfold; if this keeps happening, check the free memory "
                "and the limit on processes (ulimit -u)";
    }
    log_line("window " + self->label() + ": " + what);
    if (auto* shell = self->shell())
        shell->page_failed(self->label(), what);
    if (reload) {
        webkit_web_view_reload(view);
        self->restart_calls();
    } else {
        self->drop_calls();
    }
}

// The app's pages come from memory; a load that fails says the page's process is in trouble. A load
// given up for a newer one is not a failure.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer data)
{
    auto self = owner_of<GtkWindowHandle>(data);
    if (!self || !is_app_uri(uri) || g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)
        || g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
        return FALSE;
    std::string what = std::string("the page did not load (") + (error ? error->message : "unknown error")
        + "); the window stays empty. Restart Lumenfold; if this keeps happening, check the free memory and the limit on "
          "processes (ulimit -u)";
    log_line("window " + self->label() + ": " + what);
    if (auto* shell = self->shell())
        shell->page_failed(self->label(), what);
    return FALSE;
}

void on_script_message(WebKitUserContentManager*, gtk_compat::ScriptMessage* message, gpointer data)
{
    auto self = owner_of<GtkWindowHandle>(data);
    if (!self || !self->view() || !self->shell())
        return;
    // Only the app's own pages may call commands.
    if (!self->app_page_committed || !is_app_uri(webkit_web_view_get_uri(self->view()))) {
        log_line("window " + self->label() + ": dropped a bridge message from a page outside the app");
        return;
    }
    auto text = gtk_compat::message_text(message);
    if (!text) {
        log_line("window " + self->label() + ": dropped a bridge message that is not text");
        return;
    }
    self->shell()->page_message(self, *text);
}

int to_int(double v) { return int(std::lround(v)); }

// The toolkit tells us whenever the window moves, resizes, shows, hides or changes its scale; each time
// the copy of its geometry is brought up to date.
gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data)
{
    if (auto self = owner_of<GtkWindowHandle>(data))
        self->note_geometry();
    return FALSE;
}

// Without a compositor the X server asks a window to paint what has just become visible of it (the part
// its shape grew by, or one that a window above uncovered), and the toolkit paints only that part. That
// paint can be the first to show the page's newest frame, which the web view takes up on any paint and
// draws only inside it: the rest of the window kept the older frame. Under a window manager, which cuts
// its frame to the window's new shape a moment later, this happened often. Each such request repaints
// the whole window instead, from the page's newest frame.
GdkFilterReturn on_x_event(GdkXEvent* native, GdkEvent*, gpointer data)
{
    if (static_cast<XEvent*>(native)->type == Expose)
        gtk_widget_queue_draw(GTK_WIDGET(data));
    return GDK_FILTER_CONTINUE;
}

// The filter goes with the native window, which the toolkit destroys when the widget is unrealised.
void on_realize(GtkWidget* widget, gpointer)
{
    GdkWindow* native = gtk_widget_get_window(widget);
    if (native && GDK_IS_X11_WINDOW(native))
        gdk_window_add_filter(native, &on_x_event, widget);
}

void on_property_changed(GObject*, GParamSpec*, gpointer data)
{
    if (auto self = owner_of<GtkWindowHandle>(data))
        self->note_geometry();
}

}

GtkWindowHandle::GtkWindowHandle(GtkShell& shell, WindowConfig config)
    : m_shell(&shell)
    , m_config(std::move(config))
    , m_content_protected(m_config.content_protected)
    , m_queue(shell.main_queue())
{
}

void GtkWindowHandle::create(WebKitWebContext* context, WebKitWebView* related)
{
    auto const& c = m_config;
    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(m_window);
    gtk_window_set_title(win, c.title.c_str());
    if (c.transparent) {
        // An RGBA visual lets a compositor show what lies behind; without one the page's own
        // transparent background still leaves no opaque frame around it.
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(m_window)))
            gtk_widget_set_visual(m_window, visual);
        gtk_widget_set_app_paintable(m_window, TRUE);
    }
    gtk_window_set_decorated(win, c.decorations);
    int width = to_int(c.size.width);
    int height = to_int(c.size.height);
    gtk_window_set_default_size(win, width, height);
    apply_size_hints(width, height);
    gtk_window_set_keep_above(win, c.always_on_top);
    gtk_window_set_focus_on_map(win, c.focused);
    gtk_window_set_accept_focus(win, c.focusable);
    if (c.visible_on_all_workspaces) {
        gtk_window_stick(win);
        gtk_window_set_skip_taskbar_hint(win, TRUE);
        gtk_window_set_skip_pager_hint(win, TRUE);
    }
    if (c.position)
        gtk_window_move(win, to_int(c.position->x), to_int(c.position->y));

    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    webkit_user_content_manager_register_script_message_handler(content.get(), "lumenfold");
    GObjectPtr<WebKitSettings> settings(webkit_settings_new());
    webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
    // The pages are small documents that change a few times a second at most. Painted on the CPU they
    // cost less than through a GL compositor, which needs a context and its buffers in every page
    // process and, without a GPU (software GL), repaints through the slowest path there is.
    webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    if (devtools_enabled()) {
        webkit_settings_set_enable_developer_extras(settings.get(), TRUE);
        webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), TRUE);
    }
    // A related view shares the other view's page process. Its own content manager keeps the bridge
    // messages of the two pages apart.
    if (related) {
        m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
            content.get(), "settings", settings.get(), nullptr));
    } else {
        m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
            content.get(), "settings", settings.get(), nullptr));
    }
    if (c.transparent) {
        GdkRGBA clear { 0, 0, 0, 0 };
        webkit_web_view_set_background_color(m_view, &clear);
    } else if (c.background) {
        paint_background(*c.background);
    }
    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
    gtk_widget_show(GTK_WIDGET(m_view));

    auto self = shared_from_this();
    connect_weak(m_window, "destroy", G_CALLBACK(on_destroy), self);
    connect_weak(m_view, "decide-policy", G_CALLBACK(on_decide_policy), self);
    connect_weak(m_view, "context-menu", G_CALLBACK(on_context_menu), self);
    connect_weak(m_view, "load-changed", G_CALLBACK(on_load_changed), self);
    connect_weak(m_view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), self);
    connect_weak(m_view, "load-failed", G_CALLBACK(on_load_failed), self);
    connect_weak(content.get(), "script-message-received::lumenfold", G_CALLBACK(on_script_message), self);
    connect_weak(m_window, "configure-event", G_CALLBACK(on_configure), self);
    connect_weak(m_window, "notify::visible", G_CALLBACK(on_property_changed), self);
    connect_weak(m_window, "notify::scale-factor", G_CALLBACK(on_property_changed), self);
    g_signal_connect(m_window, "realize", G_CALLBACK(on_realize), nullptr);

    if (!c.defer_load) {
        std::string uri = k_app_origin + c.page;
        webkit_web_view_load_uri(m_view, uri.c_str());
        m_page_requested = true;
    }
    if (c.visible)
        gtk_widget_show(m_window);
    if (c.focused)
        gtk_widget_grab_focus(GTK_WIDGET(m_view));
    note_geometry();
}

// Until its first frame the web view shows its own background, and before it is drawn at all the
// window's: both in the page's colour, so a dark page does not open as a white window.
void GtkWindowHandle::paint_background(std::string const& colour)
{
    GdkRGBA rgba;
    if (!gdk_rgba_parse(&rgba, colour.c_str())) {
        log_line("window " + label() + ": the background \"" + colour + "\" is not a colour; keeping the toolkit's");
        return;
    }
    webkit_web_view_set_background_color(m_view, &rgba);
    g_autofree char* css_colour = gdk_rgba_to_string(&rgba);
    std::string rule = std::string("window { background-color: ") + css_colour + "; }";
    GObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
    if (gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr))
        gtk_style_context_add_provider(gtk_widget_get_style_context(m_window), GTK_STYLE_PROVIDER(css.get()), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

Result<> GtkWindowHandle::load_page()
{
    return with_window([this]() -> Result<> {
        if (!m_page_requested) {
            m_page_requested = true;
            std::string uri = k_app_origin + m_config.page;
            webkit_web_view_load_uri(m_view, uri.c_str());
        }
        return {};
    });
}

void GtkWindowHandle::note_geometry()
{
    std::optional<WindowGeometry> now;
    if (m_window) {
        GtkWindow* win = GTK_WINDOW(m_window);
        double scale = scale_on_main();
        int x = 0, y = 0, width = 0, height = 0;
        gtk_window_get_position(win, &x, &y);
        gtk_window_get_size(win, &width, &height);
        now = WindowGeometry { bool(gtk_widget_get_visible(m_window)), { to_int(x * scale), to_int(y * scale) },
            { to_int(width * scale), to_int(height * scale) }, scale };
        // The position above is the frame's; a window manager's title bar and borders put the page
        // itself lower and to the right, where only the X server can say.
        if (GdkWindow* native = gtk_widget_get_window(m_window); native && gtk_widget_get_mapped(m_window)) {
            int page_x = 0, page_y = 0;
            gdk_window_get_origin(native, &page_x, &page_y);
            now->page_position = PhysicalPosition { to_int(page_x * scale), to_int(page_y * scale) };
        }
    }
    std::lock_guard lock(m_geometry_mutex);
    m_geometry = now;
}

std::optional<WindowGeometry> GtkWindowHandle::known_geometry() const
{
    std::lock_guard lock(m_geometry_mutex);
    return m_geometry;
}

void GtkWindowHandle::detach()
{
    if (m_window)
        gtk_widget_destroy(m_window);
    m_shell = nullptr;
}

void GtkWindowHandle::widget_destroyed()
{
    m_window = nullptr;
    m_view = nullptr;
    {
        std::lock_guard lock(m_geometry_mutex);
        m_geometry.reset();
    }
    if (auto* shell = m_shell.load())
        shell->window_destroyed(*this);
}

void GtkWindowHandle::apply_size_hints(int width, int height)
{
    // A window the user may not resize is held at exactly its size; code still sizes it with set_size.
    GdkGeometry geometry {};
    unsigned mask = 0;
    if (!m_config.resizable) {
        geometry.min_width = geometry.max_width = width;
        geometry.min_height = geometry.max_height = height;
        mask = GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE;
    } else if (m_config.min_size) {
        geometry.min_width = to_int(m_config.min_size->width);
        geometry.min_height = to_int(m_config.min_size->height);
        mask = GDK_HINT_MIN_SIZE;
    }
    gtk_window_set_geometry_hints(GTK_WINDOW(m_window), nullptr, &geometry, GdkWindowHints(mask));
}

// The monitor the window is mostly on; before it is realised, the primary (or first) monitor.
GdkMonitor* GtkWindowHandle::monitor_on_main() const
{
    GdkDisplay* display = gtk_widget_get_display(m_window);
    GdkWindow* native = gtk_widget_get_window(m_window);
    GdkMonitor* monitor = native ? gdk_display_get_monitor_at_window(display, native) : gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    return monitor;
}

double GtkWindowHandle::scale_on_main() const
{
    GdkMonitor* monitor = monitor_on_main();
    return monitor ? gdk_monitor_get_scale_factor(monitor) : gtk_widget_get_scale_factor(m_window);
}

template<class F>
auto GtkWindowHandle::on_main(F fn) const -> decltype(fn())
{
    GtkShell* shell = m_shell.load();
    if (!shell)
        return util::error("window " + label() + ": the shell has ended");
    if (shell->is_main_thread())
        return fn();
    try {
        return shell->call_on_main(std::move(fn)).get();
    } catch (std::exception const& e) {
        return util::error("window " + label() + ": " + e.what());
    }
}

template<class F>
auto GtkWindowHandle::with_window(F fn) const -> decltype(fn())
{
    using R = decltype(fn());
    return on_main([this, body = std::move(fn)]() -> R {
        if (!m_window)
            return util::error("window " + label() + " has been closed");
        return body();
    });
}

Result<> GtkWindowHandle::show()
{
    return with_window([this]() -> Result<> {
        gtk_widget_show(m_window);
        return {};
    });
}

Result<> GtkWindowHandle::hide()
{
    return with_window([this]() -> Result<> {
        gtk_widget_hide(m_window);
        return {};
    });
}

Result<> GtkWindowHandle::close()
{
    return with_window([this]() -> Result<> {
        gtk_widget_destroy(m_window);
        return {};
    });
}

Result<> GtkWindowHandle::set_focus()
{
    return with_window([this]() -> Result<> {
        if (!m_config.focusable)
            return util::error("window " + label() + " cannot take the focus");
        // A window manager moves the focus on a program's request only with the time of the user's last
        // action (a shortcut, a click), which GTK sends. Without one, X compares that time with its last
        // focus change, which our own hand-back may have moved past the action, and quietly ignores the
        // request: the focus is set with the current time then.
        GdkDisplay* display = gtk_widget_get_display(m_window);
        gtk_window_present_with_time(GTK_WINDOW(m_window), GDK_IS_X11_DISPLAY(display) ? gdk_x11_display_get_user_time(display) : GDK_CURRENT_TIME);
        GdkWindow* native = gtk_widget_get_window(m_window);
        if (native && GDK_IS_X11_WINDOW(native)
            && !gdk_x11_screen_supports_net_wm_hint(gdk_display_get_default_screen(display), gdk_atom_intern_static_string("_NET_ACTIVE_WINDOW"))) {
            gdk_x11_display_error_trap_push(display);
            XSetInputFocus(GDK_WINDOW_XDISPLAY(native), GDK_WINDOW_XID(native), RevertToParent, CurrentTime);
            gdk_x11_display_error_trap_pop_ignored(display);
        }
        gtk_widget_grab_focus(GTK_WIDGET(m_view));
        return {};
    });
}

Result<> GtkWindowHandle::unminimize()
{
    return with_window([this]() -> Result<> {
        gtk_window_deiconify(GTK_WINDOW(m_window));
        return {};
    });
}

Result<bool> GtkWindowHandle::is_visible() const
{
    return with_window([this]() -> Result<bool> {
        return bool(gtk_widget_get_visible(m_window));
    });
}

Result<PhysicalPosition> GtkWindowHandle::outer_position() const
{
    return with_window([this]() -> Result<PhysicalPosition> {
        int x = 0, y = 0;
        gtk_window_get_position(GTK_WINDOW(m_window), &x, &y);
        double scale = scale_on_main();
        return PhysicalPosition { to_int(x * scale), to_int(y * scale) };
    });
}

Result<> GtkWindowHandle::set_position(LogicalPosition position)
{
    if (!std::isfinite(position.x) || !std::isfinite(position.y))
        return util::error("window " + label() + ": the position must be finite");
    return with_window([this, position]() -> Result<> {
        gtk_window_move(GTK_WINDOW(m_window), to_int(position.x), to_int(position.y));
        note_geometry();
        return {};
    });
}

Result<PhysicalSize> GtkWindowHandle::inner_size() const
{
    return with_window([this]() -> Result<PhysicalSize> {
        int width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(m_window), &width, &height);
        double scale = scale_on_main();
        return PhysicalSize { to_int(width * scale), to_int(height * scale) };
    });
}

Result<> GtkWindowHandle::set_size(LogicalSize size)
{
    if (!std::isfinite(size.width) || !std::isfinite(size.height) || size.width < 1 || size.height < 1)
        return util::error("window " + label() + ": the size must be at least 1 x 1");
    return with_window([this, size]() -> Result<> {
        int width = to_int(size.width);
        int height = to_int(size.height);
        if (!m_config.resizable)
            apply_size_hints(width, height);
        gtk_window_resize(GTK_WINDOW(m_window), width, height);
        note_geometry();
        return {};
    });
}

Result<double> GtkWindowHandle::scale_factor() const
{
    return with_window([this]() -> Result<double> {
        return scale_on_main();
    });
}

std::optional<Monitor> GtkWindowHandle::current_monitor() const
{
    auto r = with_window([this]() -> Result<std::optional<Monitor>> {
        GdkMonitor* monitor = monitor_on_main();
        return monitor ? std::optional(describe_monitor(monitor)) : std::nullopt;
    });
    return r ? *r : std::nullopt;
}

Result<> GtkWindowHandle::set_content_protected(bool on)
{
    m_content_protected = on;
    if (on)
        return util::error("window " + label() + ": X11 cannot keep a window out of screen captures");
    return {};
}

Result<> GtkWindowHandle::eval(std::string const& script)
{
    return with_window([this, script]() -> Result<> {
        gtk_compat::evaluate(m_view, script);
        return {};
    });
}

void* GtkWindowHandle::native_handle() const { return m_window; }

// The page bridge's way in

namespace {

// One call to the page, answered on the main thread.
struct PageCall {
    std::weak_ptr<GtkWindowHandle> window;
    std::uint64_t id;
};

}

void GtkWindowHandle::send(std::string message)
{
    bool start = false;
    {
        std::lock_guard lock(m_outbox_mutex);
        if (m_dropping)
            return;
        m_outbox.push_back(std::move(message));
        start = !std::exchange(m_calling, true);
    }
    if (!start)
        return;
    auto queue = m_queue.lock();
    if (!queue || !queue->post([weak = weak_from_this()] {
            if (auto self = weak.lock())
                self->send_next();
        })) {
        // The event loop is gone: nothing will call the page again.
        std::lock_guard lock(m_outbox_mutex);
        m_outbox.clear();
        m_calling = false;
    }
}

bool GtkWindowHandle::busy() const
{
    std::lock_guard lock(m_outbox_mutex);
    return m_calling || !m_outbox.empty();
}

void GtkWindowHandle::send_next()
{
    std::optional<std::string> message;
    {
        std::lock_guard lock(m_outbox_mutex);
        if (!m_view)
            m_outbox.clear();
        if (m_outbox.empty()) {
            m_calling = false;
        } else {
            message = std::move(m_outbox.front());
            m_outbox.pop_front();
        }
    }
    if (!message) {
        if (auto* shell = m_shell.load())
            shell->page_caught_up();
        return;
    }
    gtk_compat::call_receive(m_view, *message, &GtkWindowHandle::call_done, new PageCall { weak_from_this(), ++m_call_id });
}

void GtkWindowHandle::call_done(GObject* source, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<PageCall> call(static_cast<PageCall*>(data));
    g_autoptr(GError) error = nullptr;
    if (!gtk_compat::call_receive_finish(WEBKIT_WEB_VIEW(source), result, &error) && devtools_enabled())
        log_line(std::string("a page did not take a message: ") + (error ? error->message : "unknown error"));
    auto self = call->window.lock();
    // An answer to a call given up on (its document or process went) starts nothing: the next
    // message has gone out already.
    if (self && call->id == self->m_call_id)
        self->send_next();
}

void GtkWindowHandle::drop_calls()
{
    {
        std::lock_guard lock(m_outbox_mutex);
        m_outbox.clear();
        m_calling = false;
        m_dropping = true;
    }
    ++m_call_id;
    if (auto* shell = m_shell.load())
        shell->page_caught_up();
}

void GtkWindowHandle::restart_calls()
{
    bool calling = false;
    {
        std::lock_guard lock(m_outbox_mutex);
        m_dropping = false;
        calling = m_calling;
    }
    if (!calling)
        return;
    ++m_call_id;
    send_next();
}

void GtkWindowHandle::set_zoom(double factor)
{
    if (m_view)
        webkit_web_view_set_zoom_level(m_view, factor);
}

}
