// Internals of the GTK shell shared by its sources: the GLib ownership helpers, the queue of closures
// for the main thread, the window handle and the shell's toolkit state. Not for use outside this folder.
#pragma once

#include "shell/gtk/gtk_compat.hpp"
#include "shell/gtk/gtk_shell.hpp"

#include <gdk/gdkx.h>
#include <X11/Xlib.h>

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace shell {

// A move-only owner of one reference to a GObject.
template<class T>
class GObjectPtr {
public:
    GObjectPtr() = default;
    // Takes over a reference the caller owns (a *_new() result).
    explicit GObjectPtr(T* adopted)
        : m_ptr(adopted)
    {
    }
    GObjectPtr(GObjectPtr&& other) noexcept
        : m_ptr(std::exchange(other.m_ptr, nullptr))
    {
    }
    GObjectPtr& operator=(GObjectPtr&& other) noexcept
    {
        if (this != &other)
            reset(std::exchange(other.m_ptr, nullptr));
        return *this;
    }
    GObjectPtr(GObjectPtr const&) = delete;
    GObjectPtr& operator=(GObjectPtr const&) = delete;
    ~GObjectPtr() { reset(); }

    void reset(T* adopted = nullptr)
    {
        if (m_ptr)
            g_object_unref(m_ptr);
        m_ptr = adopted;
    }
    T* get() const { return m_ptr; }
    explicit operator bool() const { return m_ptr != nullptr; }

private:
    T* m_ptr { nullptr };
};

// Connects a signal whose handler data is a weak reference to the owner; GLib frees it with the
// connection, so a handler never sees a dangling owner.
template<class Owner>
gulong connect_weak(gpointer instance, char const* signal, GCallback handler, std::shared_ptr<Owner> const& owner,
    GConnectFlags flags = GConnectFlags(0))
{
    auto* data = new std::weak_ptr<Owner>(owner);
    return g_signal_connect_data(instance, signal, handler, data,
        [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<Owner>*>(p); }, flags);
}
template<class Owner>
std::shared_ptr<Owner> owner_of(gpointer data)
{
    return static_cast<std::weak_ptr<Owner>*>(data)->lock();
}

// Closures for the main thread, run in the order they were posted. Shared with bridge replies that may
// outlive the shell: once closed (the loop is gone), posting fails and queued closures are dropped.
class MainQueue {
public:
    ~MainQueue() { close(); }
    bool post(std::function<void()> fn);
    // Main thread: stops accepting closures and drops the queued ones.
    void close();

private:
    static gboolean drain(gpointer self);

    std::mutex m_mutex;
    std::deque<std::function<void()>> m_queue;
    guint m_source { 0 };
    bool m_closed { false };
};

// One window: a GtkWindow holding a WebKitWebView. The widget pointers are touched on the main thread
// only; they become null when the window is destroyed, and later calls fail with a clear message.
class GtkWindowHandle final : public Window, public std::enable_shared_from_this<GtkWindowHandle> {
public:
    GtkWindowHandle(GtkShell& shell, WindowConfig config);

    // Main thread: builds the widgets and starts loading the page (unless the config defers it). A
    // related view's page process is shared with this one's.
    void create(WebKitWebContext* context, WebKitWebView* related);
    // Main thread: the shell is going away.
    void detach();

    std::string const& label() const override { return m_config.label; }
    Result<> show() override;
    Result<> hide() override;
    Result<> close() override;
    Result<> set_focus() override;
    Result<> unminimize() override;
    Result<bool> is_visible() const override;
    Result<PhysicalPosition> outer_position() const override;
    Result<> set_position(LogicalPosition position) override;
    Result<PhysicalSize> inner_size() const override;
    Result<> set_size(LogicalSize size) override;
    Result<double> scale_factor() const override;
    std::optional<Monitor> current_monitor() const override;
    std::optional<WindowGeometry> known_geometry() const override;
    Result<> load_page() override;
    Result<> set_content_protected(bool on) override;
    Result<> eval(std::string const& script) override;
    void* native_handle() const override;

    // Hands a message (a reply or an event) to the page, from any thread. Messages go in the order
    // they were handed in, one call to the page at a time: a page that takes them slower than they come
    // makes them wait here, where the shell sees them, rather than as calls piling up in the toolkit.
    void send(std::string message);
    // Whether messages wait or a call to the page is under way (any thread).
    bool busy() const;
    // Main thread: the page's document or process went; a call under way will not be answered by it.
    void restart_calls();
    // Main thread: the page's process is gone for good; messages for it are dropped from now on.
    void drop_calls();

    // Flags X11 cannot apply; kept so that callers can read back what they asked for.
    bool content_protected() const { return m_content_protected; }
    WindowConfig const& config() const { return m_config; }

    // Main thread.
    GtkShell* shell() const { return m_shell.load(); }
    WebKitWebView* view() const { return m_view; }
    GtkWindow* gtk_window() const { return m_window ? GTK_WINDOW(m_window) : nullptr; }
    void widget_destroyed();
    void set_zoom(double factor);
    // Main thread: reads the window's geometry from the toolkit into the copy other threads see.
    void note_geometry();
    int reloads_after_crash { 0 };
    // Whether the document now shown is one of the app's pages. The view's URI alone does not tell:
    // while a page loads it already names the new page, yet the old document (the initial blank
    // one, say) can still post messages.
    bool app_page_committed { false };

private:
    // Runs on the main thread, waiting from any other; with_window fails once the window is closed.
    template<class F>
    auto on_main(F fn) const -> decltype(fn());
    template<class F>
    auto with_window(F fn) const -> decltype(fn());
    void apply_size_hints(int width, int height);
    void paint_background(std::string const& colour);
    GdkMonitor* monitor_on_main() const;
    double scale_on_main() const;
    // Main thread: calls the page with the next waiting message, or reports that all were taken.
    void send_next();
    static void call_done(GObject* source, GAsyncResult* result, gpointer data);

    std::atomic<GtkShell*> m_shell;
    WindowConfig m_config;
    std::atomic<bool> m_content_protected;
    GtkWidget* m_window { nullptr };
    WebKitWebView* m_view { nullptr };
    bool m_page_requested { false };

    mutable std::mutex m_geometry_mutex;
    std::optional<WindowGeometry> m_geometry;

    std::weak_ptr<MainQueue> m_queue;
    mutable std::mutex m_outbox_mutex;
    std::deque<std::string> m_outbox;
    bool m_calling { false };     // a call to the page is under way, or the next one is posted
    bool m_dropping { false };    // the page's process is gone and will not be started again
    std::uint64_t m_call_id { 0 }; // main thread: the call whose answer sends the next message
};

struct GtkShell::State {
    bool gtk_ready { false };

    // The primary monitor as GDK last reported it, kept on the main thread from GDK's notifications so
    // that other threads read it without waiting for the main thread (the watchdog asks every second).
    mutable std::mutex monitor_mutex;
    std::optional<Monitor> primary;
    bool primary_known { false };
    std::vector<std::pair<gpointer, gulong>> monitor_handlers;
    bool ran { false };
    std::atomic<bool> exit_requested { false };
    std::atomic<int> exit_status { 0 };

    GObjectPtr<WebKitWebContext> context;

    mutable std::mutex windows_mutex;
    std::map<std::string, std::shared_ptr<GtkWindowHandle>> windows;

    // Global shortcuts (main thread).
    struct Grab {
        Shortcut shortcut;
        KeyCode keycode; // 0 while the keyboard has no key at its place
        unsigned modifiers;
        std::array<unsigned, 4> locks; // the lock-modifier combinations grabbed with it
    };
    std::vector<Grab> grabs;
    std::map<KeyCode, Shortcut> keys_down;
    bool key_filter_installed { false };
    bool raw_releases { false };
    int xi_opcode { 0 };
    gulong keys_changed_handler { 0 };
};

// The X11 parts of global shortcuts (gtk_shortcuts.cpp).
unsigned long keysym_for_code(std::string const& code);
// The XKB name of the key at the place a UI Events code names ("KeyG" -> "AC05"); empty when unknown.
std::string xkb_key_name(std::string const& code);

// A GDK monitor in physical pixels.
Monitor describe_monitor(GdkMonitor* monitor);

// Whether a URI belongs to the application's own pages.
bool is_app_uri(char const* uri);

// Developer extras, the page's context menu and bridge delivery failures on stderr, only when
// LUMENFOLD_DEVTOOLS is "1".
bool devtools_enabled();
void log_line(std::string const& text);

}
