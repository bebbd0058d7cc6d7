/*
 * Serves the embedded pages over a custom URI scheme, runs the GTK event loop, keeps the
 * label-keyed window map and a cache of the primary monitor, and carries bridge messages between
 * pages and the application. run() may be called once, and the calling thread becomes the main
 * thread. It initialises GTK on X11, installs an Xlib I/O error handler, starts watching monitors,
 * runs the setup hook and then gtk_main; a scope guard tears all of this down however run()
 * leaves. Other threads reach widgets only through MainQueue closures or call_on_main. Replies
 * reach pages through weak window pointers.
 */
#include "shell/gtk/gtk_internal.hpp"

#include "assets.hpp"
#include "base/child_exit.hpp"
#include "base/util.hpp"

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace shell {

namespace {

constexpr char k_scheme[] = "lumenfold";
constexpr char k_app_prefix[] = "lumenfold://app/";
constexpr double k_min_zoom = 0.1;
constexpr double k_max_zoom = 10.0;

// Only the exact text "1" counts; an unset variable, "true" or "01" all read as false.
bool env_is_one(char const* name)
{
    char const* v = std::getenv(name);
    return v && std::string_view(v) == "1";
}

// Serves lumenfold://app/<path> from the asset table; anything else is a 404.
void serve_asset(WebKitURISchemeRequest* request, gpointer)
{
    char const* uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<assets::Asset> asset;
    std::string path;
    if (is_app_uri(uri)) {
        char const* raw = webkit_uri_scheme_request_get_path(request);
        g_autofree char* decoded = g_uri_unescape_string(raw ? raw : "", nullptr);
        if (decoded) {
            path = decoded;
            while (!path.empty() && path.front() == '/')
                path.erase(0, 1);
            if (path.empty())
                path = "index.html";
            asset = assets::find(path);
        }
    }
    if (!asset) {
        std::string text = "not found: " + path + "\n";
        g_autoptr(GBytes) body = g_bytes_new(text.data(), text.size());
        gtk_compat::finish_scheme_request(request, 404, "Not Found", "text/plain", body);
        return;
    }
    std::string mime(asset->mime);
    // The asset's bytes move into a heap string that the GBytes owns. The free function deletes it
    // once WebKit has finished reading the stream, so the body is never copied.
    auto* bytes = new std::string(std::move(asset->bytes));
    g_autoptr(GBytes) body = g_bytes_new_with_free_func(bytes->data(), bytes->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
    gtk_compat::finish_scheme_request(request, 200, "OK", mime.c_str(), body);
}

// With a data directory of "/home/u/.local/share" and leaf "webdata", this returns
// "/home/u/.local/share/lumenfold/webdata".
std::string default_dir(char const* (*base)(), char const* leaf)
{
    g_autofree char* dir = g_build_filename(base(), "lumenfold", leaf, nullptr);
    return dir;
}

// Xlib's I/O error handler is one per process and takes no data of ours, so the shell whose loop runs
// is kept here for it (one can run at a time: its run() owns the main thread), with the handler that
// was there before.
std::atomic<GtkShell*> g_running { nullptr };
// Saved when run() installs our handler and put back by run()'s scope guard.
XIOErrorHandler g_previous_io_handler = nullptr;

// How long a lost display waits for the application's orderly stop before the process ends anyway.
constexpr auto k_lost_display_patience = std::chrono::seconds(20);

// display_lost never returns: it ends the process with _Exit. The lines after it run only when no
// shell's loop is running.
int on_io_error(Display* display)
{
    if (GtkShell* shell = g_running.load())
        shell->display_lost();
    if (g_previous_io_handler)
        return g_previous_io_handler(display);
    std::_Exit(1);
}

}

bool devtools_enabled() { return env_is_one("LUMENFOLD_DEVTOOLS"); }

void log_line(std::string const& text) { util::say("[shell] " + text + "\n"); }

bool is_app_uri(char const* uri)
{
    return uri && std::string_view(uri).starts_with(k_app_prefix);
}

// MainQueue

bool MainQueue::post(std::function<void()> fn)
{
    // A nonzero m_source means an idle drain is already pending, so later posts only append to it.
    // A false return tells the caller its closure will never run.
    std::lock_guard lock(m_mutex);
    if (m_closed)
        return false;
    m_queue.push_back(std::move(fn));
    if (!m_source)
        m_source = g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, this, nullptr);
    return true;
}

void MainQueue::close()
{
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        dropped.swap(m_queue);
        // Removing the pending idle source matters because the source holds this raw pointer.
        // After close, the queue may be destroyed without a drain running on freed memory.
        if (m_source)
            g_source_remove(m_source);
        m_source = 0;
    }
    // Dropping the closures outside the lock: a waiter on call_on_main sees a broken promise.
}

// The whole batch is swapped out and m_source cleared before anything runs. A closure that posts
// again therefore schedules a fresh idle source instead of growing the deque being iterated. A
// std::exception from one closure is logged, and the rest of the batch still runs.
gboolean MainQueue::drain(gpointer self)
{
    auto* queue = static_cast<MainQueue*>(self);
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(queue->m_mutex);
        batch.swap(queue->m_queue);
        queue->m_source = 0;
    }
    for (auto& fn : batch) {
        try {
            fn();
        } catch (std::exception const& e) {
            log_line(std::string("a task on the main thread failed: ") + e.what());
        }
    }
    return G_SOURCE_REMOVE;
}

// GtkShell

GtkShell::GtkShell(ShellConfig config)
    : Shell(std::move(config))
    , m_queue(std::make_shared<MainQueue>())
    , m(std::make_unique<State>())
{
}

// The queue is closed first, so no posted closure can run against a shell being destroyed. Windows
// and grabs are touched only when GTK was initialised.
GtkShell::~GtkShell()
{
    m_queue->close();
    if (m->gtk_ready) {
        close_all_windows();
        release_grabs();
    }
}

bool GtkShell::post_impl(std::function<void()> fn) { return m_queue->post(std::move(fn)); }

Result<int> GtkShell::run()
{
    // A second call fails even after the first loop has ended.
    if (m->ran)
        return util::error("the shell's event loop has already run");
    m->ran = true;
    take_main_thread();

    // Window placement, keep-above and the key grabs need X11; never let GDK pick Wayland.
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) {
        // Closing the queue makes pending and later posts fail, so a thread waiting in
        // call_on_main is released instead of waiting for a loop that will never start.
        m_queue->close();
        char const* display = std::getenv("DISPLAY");
        return util::error(std::string("failed to open display: ")
            + (display && *display ? std::string(display) : std::string("DISPLAY is not set"))
            + " (the application needs an X11 display; start an X server or Xvfb and set DISPLAY)");
    }
    m->gtk_ready = true;
    g_previous_io_handler = XSetIOErrorHandler(&on_io_error);
    g_running = this;
    watch_monitors();

    // The guard runs on every way out of run(), including an exception from the setup hook.
    // g_running is cleared first, so a late I/O error no longer reaches this shell. Closing the
    // queue drops closures that the ended loop can no longer drain. The web context is released
    // after the windows that use it.
    struct Finish {
        GtkShell& shell;
        ~Finish()
        {
            g_running = nullptr;
            XSetIOErrorHandler(g_previous_io_handler);
            shell.unwatch_monitors();
            shell.m_queue->close();
            shell.close_all_windows();
            shell.release_grabs();
            shell.m->context.reset();
        }
    } finish { *this };

    run_setup();
    // If the setup hook already called exit(), the loop is skipped and its status returned
    // directly.
    if (!m->exit_requested)
        gtk_main();
    return m->exit_status.load();
}

// Only the first status is kept: exit(2) followed by exit(0) makes run() return 2. The notify
// wakes display_lost if it is waiting for this call. The quit closure is simply refused once the
// queue is closed.
void GtkShell::exit(int status)
{
    {
        std::lock_guard lock(m_exit_mutex);
        if (!m->exit_requested.load()) {
            m->exit_status = status;
            m->exit_requested = true;
        }
    }
    m_exit_cv.notify_all();
    // Before gtk_main (the setup hook asking to exit) run() sees the flag and skips the loop.
    post_impl([] {
        // The closure can run with no gtk_main active, and gtk_main_quit must only be called from
        // inside one.
        if (gtk_main_level() > 0)
            gtk_main_quit();
    });
}

bool GtkShell::stopping() const { return m->exit_requested.load() || stop_begun(); }

// This can be called by any thread that hits the Xlib I/O error. The exchange makes only the first
// caller log, close the queue and raise SIGTERM. Every caller then waits for exit() and ends the
// process.
void GtkShell::display_lost()
{
    if (!m_display_lost.exchange(true)) {
        log_line("the connection to the display was lost; stopping");
        // Nothing more may go to the display: posted window work is refused from now on, and a caller
        // waiting for the main thread hears so at once.
        m_queue->close();
        // The desktop session went away: the application stops in order as on any request to end. Not a
        // hang-up: a run started with hang-ups ignored (`nohup`) must still stop here.
        ::kill(::getpid(), SIGTERM);
    }
    std::unique_lock lock(m_exit_mutex);
    bool asked = m_exit_cv.wait_for(lock, k_lost_display_patience, [this] { return m->exit_requested.load(); });
    // Worked cases: if the application calls exit(0) three seconds after SIGTERM, the process ends
    // with 0. If nothing calls exit within 20 seconds, it ends with 1.
    int status = asked ? m->exit_status.load() : 1;
    lock.unlock();
    // Going back would put this thread into the toolkit on a dead connection; the stop has saved what
    // it had to, so the process ends here, as the application's own exit would after the loop, with the
    // helpers' groups ended first.
    runtime::end_helpers();
    std::fflush(nullptr);
    std::_Exit(status);
}

// Windows

std::shared_ptr<GtkWindowHandle> GtkShell::find_window(std::string const& label) const
{
    // Returning a shared_ptr copy keeps the window alive after the lock is released.
    std::lock_guard lock(m->windows_mutex);
    auto it = m->windows.find(label);
    return it == m->windows.end() ? nullptr : it->second;
}

WindowPtr GtkShell::window(std::string const& label) const { return find_window(label); }

std::vector<WindowPtr> GtkShell::windows() const
{
    std::lock_guard lock(m->windows_mutex);
    std::vector<WindowPtr> out;
    for (auto const& [label, w] : m->windows)
        out.push_back(w);
    return out;
}

// From other threads, the build runs on the main thread while this one blocks on the future. A
// closed queue surfaces as an exception, which becomes an error here.
Result<WindowPtr> GtkShell::build_window(WindowConfig const& config)
{
    if (is_main_thread())
        return build_on_main(config);
    try {
        return call_on_main([this, config] { return build_on_main(config); }).get();
    } catch (std::exception const& e) {
        return util::error("cannot build window " + config.label + ": " + e.what());
    }
}

// Builds always run on the main thread, so the duplicate-label check and the later insert cannot
// race with another build.
Result<WindowPtr> GtkShell::build_on_main(WindowConfig const& config)
{
    if (!m->gtk_ready)
        return util::error("cannot build window " + config.label + ": the shell is not running (build windows from the setup hook or later)");
    if (config.label.empty())
        return util::error("cannot build a window without a label");
    if (find_window(config.label))
        return util::error("cannot build window " + config.label + ": a window with that label exists");
    // "settings.html?tab=2#x" is checked as "settings.html".
    std::string page = config.page.substr(0, config.page.find_first_of("?#"));
    if (!assets::contains(page))
        return util::error("cannot build window " + config.label + ": the page \"" + page
            + "\" is not among the embedded pages (build the pages: npm run build in pages/, then rebuild)");
    if (config.size.width <= 0 || config.size.height <= 0)
        return util::error("cannot build window " + config.label + ": its size must be positive");

    // The first window creates the one web context every later window shares. Its storage folders,
    // extensions folder and scheme handler are set here, before any page loads.
    if (!m->context) {
        std::string data_dir = config_web_data_dir();
        std::string cache_dir = data_dir + "/cache";
        // Mode 0700 keeps the web data readable by the user only.
        g_mkdir_with_parents(data_dir.c_str(), 0700);
        m->context = GObjectPtr<WebKitWebContext>(gtk_compat::new_web_context(data_dir, cache_dir));
        webkit_web_context_set_cache_model(m->context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        // Hands the page processes' free heap back to the system (shell/gtk/page_extension).
        gtk_compat::set_page_extensions_dir(m->context.get(), LUMENFOLD_PAGE_EXTENSIONS_DIR);
        webkit_web_context_register_uri_scheme(m->context.get(), k_scheme, &serve_asset, nullptr, nullptr);
        auto* security = webkit_web_context_get_security_manager(m->context.get());
        webkit_security_manager_register_uri_scheme_as_secure(security, k_scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, k_scheme);
    }

    WebKitWebView* related = nullptr;
    // A share_process_with label naming no existing window silently falls back to a separate
    // process.
    if (config.share_process_with) {
        if (auto other = find_window(*config.share_process_with))
            related = other->view();
    }
    auto handle = std::make_shared<GtkWindowHandle>(*this, config);
    handle->create(m->context.get(), related);
    {
        std::lock_guard lock(m->windows_mutex);
        m->windows[config.label] = handle;
    }
    return WindowPtr(handle);
}

std::string GtkShell::config_web_data_dir() const
{
    if (!config().web_data_dir.empty())
        return config().web_data_dir;
    return default_dir(&g_get_user_data_dir, "webdata");
}

void GtkShell::window_destroyed(GtkWindowHandle const& window)
{
    {
        std::lock_guard lock(m->windows_mutex);
        auto it = m->windows.find(window.label());
        // The pointer comparison stops a stale handle from removing a newer window that has since
        // taken the same label.
        if (it == m->windows.end() || it->second.get() != &window)
            return;
        m->windows.erase(it);
    }
    forget_window(window.label());
    // Coalesced events held for its page go to the others.
    page_idle();
}

void GtkShell::close_all_windows()
{
    // The map is copied and detach runs without windows_mutex held, so code reached from detach
    // may take that lock without deadlocking.
    std::map<std::string, std::shared_ptr<GtkWindowHandle>> all;
    {
        std::lock_guard lock(m->windows_mutex);
        all = m->windows;
    }
    for (auto const& [label, w] : all)
        w->detach();
    std::lock_guard lock(m->windows_mutex);
    m->windows.clear();
}

// GDK 3 reports monitor areas in application pixels. At scale 2, a 1920x1080 monitor at (0,0) is
// described as 3840x2160 physical pixels with scale 2.0.
Monitor describe_monitor(GdkMonitor* monitor)
{
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    // From the window manager's _NET_WORKAREA on X11; the whole monitor without one.
    GdkRectangle work;
    gdk_monitor_get_workarea(monitor, &work);
    int scale = gdk_monitor_get_scale_factor(monitor);
    return Monitor { { area.x * scale, area.y * scale }, { area.width * scale, area.height * scale }, double(scale),
        { work.x * scale, work.y * scale }, { work.width * scale, work.height * scale } };
}

namespace {

// When the display names no primary monitor, the first monitor stands in. With no display or no
// monitors the result is nullopt.
std::optional<Monitor> read_primary_monitor()
{
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    if (!monitor)
        return std::nullopt;
    return describe_monitor(monitor);
}

void monitors_changed(GtkShell* shell) { shell->refresh_primary_monitor(); }

}

void GtkShell::refresh_primary_monitor()
{
    auto now = read_primary_monitor();
    std::lock_guard lock(m->monitor_mutex);
    m->primary = now;
    // Known is set even when the read gave nullopt, so "no monitor" is a cached answer too.
    m->primary_known = true;
}

void GtkShell::watch_monitors()
{
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return;
    GdkScreen* screen = gdk_display_get_default_screen(display);
    // Swapped connections pass the shell as the handler's first argument. The handler ids are kept
    // so unwatch_monitors can disconnect exactly these.
    auto watch = [&](gpointer instance, char const* signal) {
        m->monitor_handlers.emplace_back(instance, g_signal_connect_swapped(instance, signal, G_CALLBACK(monitors_changed), this));
    };
    watch(display, "monitor-added");
    watch(display, "monitor-removed");
    if (screen) {
        watch(screen, "monitors-changed");
        watch(screen, "size-changed");
    }
    refresh_primary_monitor();
}

void GtkShell::unwatch_monitors()
{
    for (auto [instance, id] : m->monitor_handlers)
        g_signal_handler_disconnect(instance, id);
    m->monitor_handlers.clear();
    std::lock_guard lock(m->monitor_mutex);
    // With the cache marked unknown, later reads from other threads ask the main thread; once the
    // queue is closed, that yields nullopt.
    m->primary_known = false;
}

// The main thread reads GDK directly. Other threads use the cache when it is known, and otherwise
// block on the main thread; a failure there returns nullopt rather than an error.
std::optional<Monitor> GtkShell::primary_monitor() const
{
    if (!m->gtk_ready)
        return std::nullopt;
    if (is_main_thread())
        return read_primary_monitor();
    {
        std::lock_guard lock(m->monitor_mutex);
        if (m->primary_known)
            return m->primary;
    }
    try {
        return const_cast<GtkShell*>(this)->call_on_main(read_primary_monitor).get();
    } catch (std::exception const&) {
        return std::nullopt;
    }
}

// The bridge

namespace {

std::string reply_text(std::uint64_t id, Result<nlohmann::ordered_json> const& result)
{
    // A success reads like {"kind":"reply","id":7,"ok":true,"value":...}. On failure, "error"
    // carries the message instead of "value". The replace handler turns invalid UTF-8 into
    // replacement characters instead of throwing.
    nlohmann::ordered_json reply { { "kind", "reply" }, { "id", id } };
    if (result) {
        reply["ok"] = true;
        reply["value"] = *result;
    } else {
        reply["ok"] = false;
        reply["error"] = result.error().message;
    }
    return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

}

void GtkShell::page_message(std::shared_ptr<GtkWindowHandle> const& window, std::string const& text)
{
    auto message = read_bridge_message(text);
    std::uint64_t id = message.id;
    // A weak pointer lets a reply arriving after the window closed be dropped silently.
    std::weak_ptr<GtkWindowHandle> weak = window;
    auto responder = [weak, id](Result<nlohmann::ordered_json> result) {
        if (auto w = weak.lock())
            w->send(reply_text(id, result));
    };
    if (message.error) {
        log_line("window " + window->label() + ": " + *message.error + (id == 0 ? "; ignored" : ""));
        // Id 0 marks a message that expects no reply, so a malformed one is only logged.
        if (id != 0)
            responder(util::error(*message.error));
        return;
    }
    handle_invoke(Invoke(window->label(), std::move(message.cmd), std::move(message.args), std::move(responder)));
}

void GtkShell::deliver_impl(std::string const& label, std::string const& event, std::string const& payload_json)
{
    auto window = find_window(label);
    if (!window)
        return;
    // payload_json is spliced in verbatim, so it must already be valid JSON. For event "tick" and
    // an empty payload, the message is {"kind":"event","event":"tick","payload":null}.
    std::string message = "{\"kind\":\"event\",\"event\":" + json(event).dump(-1, ' ', false, json::error_handler_t::replace)
        + ",\"payload\":" + (payload_json.empty() ? std::string("null") : payload_json) + "}";
    window->send(std::move(message));
}

bool GtkShell::page_busy_impl(std::string const& label) const
{
    auto window = find_window(label);
    return window && window->busy();
}

Result<> GtkShell::set_zoom_impl(std::string const& label, double factor)
{
    // NaN and infinities fail isfinite. The bounds are inclusive: 0.05 is refused, while 0.1 and
    // 10.0 are accepted.
    if (!std::isfinite(factor) || factor < k_min_zoom || factor > k_max_zoom)
        return util::error("zoom factor " + json(factor).dump() + " is out of range (" + json(k_min_zoom).dump() + " to " + json(k_max_zoom).dump() + ")");
    auto apply = [this, label, factor]() -> Result<> {
        auto window = find_window(label);
        if (!window || !window->view())
            return util::error("no window " + label + " to zoom");
        window->set_zoom(factor);
        return {};
    };
    if (is_main_thread())
        return apply();
    try {
        return call_on_main(apply).get();
    } catch (std::exception const& e) {
        return util::error(std::string("cannot zoom window ") + label + ": " + e.what());
    }
}

// Posting defers the callback until the X event filter has returned.
void GtkShell::key_edge(Shortcut const& shortcut, KeyEdge edge)
{
    // Out of the X event filter first, so that a callback may do any window work it likes.
    m_queue->post([this, shortcut, edge] { dispatch_shortcut(shortcut, edge); });
}

void GtkShell::note_user_time(unsigned long time)
{
    // GDK keeps the display's last user time only through a window; any realised window of ours will do.
    std::lock_guard lock(m->windows_mutex);
    // The first window with a realised X11 GdkWindow takes the time. If none is realised, the time
    // is dropped.
    for (auto const& [label, handle] : m->windows) {
        auto* widget = static_cast<GtkWidget*>(handle->native_handle());
        GdkWindow* native = widget ? gtk_widget_get_window(widget) : nullptr;
        if (native && GDK_IS_X11_WINDOW(native)) {
            gdk_x11_window_set_user_time(native, guint32(time));
            return;
        }
    }
}

std::unique_ptr<Shell> make_gtk_shell(ShellConfig config) { return std::make_unique<GtkShell>(std::move(config)); }

ShellConfig make_gtk_context()
{
    // All three pages are checked up front, so a build without them fails at start-up rather than
    // when a window opens.
    for (char const* page : { "index.html", "wisp.html", "diag.html" }) {
        if (!assets::contains(page))
            throw std::runtime_error(std::string("the embedded pages lack ") + page + " (build the pages: npm run build in pages/, then rebuild)");
    }
    return ShellConfig {};
}

}
